/*
 * Parses a data set with ReadStat's callback parser into a PeerCount: a metadata handler records
 * row and variable counts, and in value mode a handler counts every value and tracks the largest
 * row index. Otherwise a one-row limit cuts the parse short.
 */
#include "peer_readstat.h"

#include <readstat.h>

namespace sasbench {

namespace {

PeerCount parse(const std::filesystem::path& path, bool values) {
  PeerCount count;
  readstat_parser_t* parser = readstat_parser_init();
  // The handlers are captureless lambdas, so they convert to C function pointers; `count` reaches
  // them through the ctx pointer given to readstat_parse_sas7bdat.
  readstat_set_metadata_handler(parser, [](readstat_metadata_t* metadata, void* ctx) {
    auto& c = *static_cast<PeerCount*>(ctx);
    c.row_count = readstat_get_row_count(metadata);
    c.columns = readstat_get_var_count(metadata);
    return static_cast<int>(READSTAT_HANDLER_OK);
  });
  if (values) {
    readstat_set_value_handler(parser,
                               [](int obs, readstat_variable_t*, readstat_value_t, void* ctx) {
                                 auto& c = *static_cast<PeerCount*>(ctx);
                                 ++c.values;
                                 // Values for row indices 0 to 9 leave rows at 10, in whatever
                                 // order they arrive.
                                 if (static_cast<std::uint64_t>(obs) >= c.rows)
                                   c.rows = static_cast<std::uint64_t>(obs) + 1;
                                 return static_cast<int>(READSTAT_HANDLER_OK);
                               });
  } else {
    readstat_set_row_limit(parser, 1);
  }
  const readstat_error_t error = readstat_parse_sas7bdat(parser, path.c_str(), &count);
  readstat_parser_free(parser);
  count.ok = error == READSTAT_OK;
  if (!count.ok) count.error = readstat_error_message(error);
  return count;
}

}  // namespace

PeerCount readstat_count(const std::filesystem::path& path) { return parse(path, true); }

PeerCount readstat_metadata(const std::filesystem::path& path) { return parse(path, false); }

}  // namespace sasbench
