// Fuzz target: the queued flow-resolutions file (flow-resolutions.json in
// the data directory), which the prompt's answers are appended to and which
// anyone with write access there, or a crash in the middle of a write, can
// leave in any state; and one queued entry alone
// (deserialize_queued_flow_resolution).
//
// Checks that reading stays in bounds and never recurses without limit; that
// the file reads (read_flow_resolution_queue) to what its text reads to, or
// to the empty queue when it does not read or is over the size cap; that a
// queue that reads is written to a text that reads back to the same queue
// and is written to itself; that an entry appended to whatever the file held
// is written, is the newest of at most 32, and takes the sequence number the
// file offered; and that an entry that reads is written back to itself.
//
// Input: the first byte picks how the file is padded with trailing blanks
// (odd: to the size cap exactly, which still reads; 2 mod 4: one byte past
// it, which does not); the rest is the file's text and the entry's text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "state/desktop_stores.h"

using namespace quarnel;

namespace {

std::filesystem::path scratch;

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string written(const state::FlowResolutionsFile& file) {
  common::JsonWriter out(common::JsonWriter::Style::pretty);
  state::serialize_flow_resolutions_file(out, file);
  return std::string(out.text());
}

void check_entry(std::string_view text) {
  auto entry = state::deserialize_queued_flow_resolution(text);
  if (!entry) return;
  common::JsonWriter out;
  common::write_value_as(out, *entry);
  const std::string first(out.text());
  auto again = state::deserialize_queued_flow_resolution(first);
  if (!again || *again != *entry) std::abort();
  common::JsonWriter out_again;
  common::write_value_as(out_again, *again);
  if (out_again.text() != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/flow_resolutions_fuzz.XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  scratch = dir;
  common::Logger::instance().set_stderr_enabled(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > state::kMaxFlowQueueBytes) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_entry(body);

  std::string text(body);
  bool over_cap = false;
  if (data[0] % 2 == 1) {
    text.resize(state::kMaxFlowQueueBytes, ' ');
  } else if (data[0] % 4 == 2) {
    text.resize(state::kMaxFlowQueueBytes + 1, ' ');
    over_cap = true;
  }
  const auto path = scratch / "flow-resolutions.json";
  write_file(path, text);
  const state::FlowResolutionsFile queue = state::read_flow_resolution_queue(path);
  auto parsed = common::read_json_record<state::FlowResolutionsFile>(text);
  const state::FlowResolutionsFile expected = parsed && !over_cap ? *parsed : state::FlowResolutionsFile{};
  if (queue != expected) std::abort();
  if (parsed && !over_cap) {
    const std::string first = written(queue);
    auto again = common::read_json_record<state::FlowResolutionsFile>(first);
    if (!again || *again != queue || written(*again) != first) std::abort();
  }

  state::QueuedFlowResolution entry;
  entry.src_ip = "10.0.0.2";
  entry.src_port = 50000;
  entry.dst_ip = "203.0.113.7";
  entry.dst_port = 443;
  entry.protocol = "tcp";
  if (!state::queue_flow_resolution(path, entry, 1'700'000'000'000)) std::abort();
  const state::FlowResolutionsFile after = state::read_flow_resolution_queue(path);
  if (after.resolutions.empty() || after.resolutions.size() > state::kMaxQueuedFlowResolutions) std::abort();
  entry.seq = queue.next_seq;
  entry.ts_ms = 1'700'000'000'000;
  if (after.resolutions.back() != entry || after.version != state::kStoreVersion) std::abort();
  return 0;
}
