// Every JSON reader of the program on the same bytes: the files other
// programs write (registry store, discovery file, Agent Bridge settings), the
// request bodies any local process or web page may send, and the bridge's
// answers as the command line reads them. A text either fails cleanly (an
// error that names its line and column) or reads into a record that writes
// back, compact and indented, and reads again to the same record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_bridge/settings.h"
#include "bridge/startup/discovery.h"
#include "bridge/http/handlers.h"
#include "bridge/registry/store.h"
#include "cli/bridge_client.h"
#include "common/text.h"
#include "fuzz_support.h"
#include "json/record.h"

namespace {

void check_error(const json::Error& error) {
  fuzz::check(error.message.find(" at line ") != std::string::npos, "an error names its line and column");
  fuzz::check(!error.path.empty(), "an error names where in the record it happened");
}

template <class R>
void reads_back(const R& record, std::string_view written) {
  auto again = json::from_text<R>(written);
  fuzz::check(again.has_value(), "a written record reads again");
  fuzz::check(*again == record, "a written record reads again to the same record");
}

// Reads the text as an R; a record read is written and read again.
template <class R>
std::optional<R> read_record(std::string_view text) {
  auto read = json::from_text<R>(text);
  if (!read) {
    check_error(read.error());
    return std::nullopt;
  }
  reads_back(*read, json::to_compact(*read));
  reads_back(*read, json::to_pretty(*read));
  return std::move(*read);
}

// A request body goes through the same extractor as the server's handlers:
// what it refuses is a 400 (not JSON) or a 422 (JSON of the wrong shape).
template <class R>
void read_body(std::string_view body) {
  auto read = bridge::http::parse_json_body<R>(body);
  if (!read) {
    const auto status = read.error().result();
    fuzz::check(status == boost::beast::http::status::bad_request ||
                    status == boost::beast::http::status::unprocessable_entity,
                "a refused body is a 400 or a 422");
    return;
  }
  read_record<R>(body);
}

// The value layer under the records: a parsed tree writes to a text that
// parses to the same tree (compared by its compact text).
void value_round_trip(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    check_error(parsed.error());
    return;
  }
  const std::string compact = json::write_compact(*parsed);
  auto again = json::parse(compact);
  fuzz::check(again.has_value(), "a written value parses again");
  fuzz::check(json::write_compact(*again) == compact, "a written value parses again to the same value");
  std::string indented;
  json::append_value(*parsed, json::Writer{indented, 2}, 0);
  auto from_indented = json::parse(indented);
  fuzz::check(from_indented.has_value() && json::write_compact(*from_indented) == compact,
              "the indented form parses to the same value");
}

// Any bytes written as a JSON string give a string literal that parses back
// to valid UTF-8: the bytes themselves when they were valid UTF-8.
void quoted_text_parses(std::string_view bytes) {
  auto parsed = json::parse(json::quote(bytes));
  fuzz::check(parsed.has_value() && parsed->kind == json::Kind::String, "a quoted text parses as a string");
  fuzz::check(common::is_valid_utf8(parsed->text), "a quoted text reads back as valid UTF-8");
  if (common::is_valid_utf8(bytes)) fuzz::check(parsed->text == bytes, "valid UTF-8 is quoted unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  value_round_trip(text);
  quoted_text_parses(text);

  // Files that other programs write.
  if (auto store = read_record<bridge::registry_store::RegistryStoreFile>(text)) {
    // Parsed strings are valid UTF-8, so the store can always hold them.
    auto written = bridge::registry_store::to_file_text(*store);
    fuzz::check(written.has_value(), "a read store can be written");
    reads_back(*store, *written);
  }
  if (auto discovery = read_record<bridge::discovery::DiscoveryRecord>(text)) {
    reads_back(*discovery, bridge::discovery::to_file_text(*discovery));
  }
  read_record<marl_bridge::DiscoveryRecord>(text);
  read_record<agent_bridge::settings::AgentBridgeSettings>(text);

  // Request bodies.
  read_body<bridge::http::RegisterRequest>(text);
  read_body<bridge::http::WriteRequest>(text);
  read_body<bridge::http::LinkRequest>(text);

  // The bridge's answers as the command line reads them: the body alone, and
  // a whole answer through its status line reader.
  read_record<marl_bridge::HealthResponse>(text);
  read_record<marl_bridge::RegisterResponse>(text);
  if (auto answer = marl_bridge::parse_http_answer(text)) {
    read_record<marl_bridge::HealthResponse>(answer->body);
    read_record<marl_bridge::RegisterResponse>(answer->body);
  }
  return 0;
}
