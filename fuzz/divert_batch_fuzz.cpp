// The batch receive's split and the checksum filler over arbitrary bytes.
// The split's packets lie end to end in order, cover the whole batch, are
// never more than the address records, and each but the last is as long as
// its own IP header says. A packet whose checksums were filled reads as
// valid, filling again changes nothing, and filling touches no byte but the
// two checksum fields.
//
// Input: one byte giving the number of address records, then the batch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "interception/windivert_recv.h"
#include "os/divert.h"

using namespace quarnel;

namespace {

void check_checksums(std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> filled(packet.begin(), packet.end());
  if (!os::divert_calc_checksums(filled)) {
    if (os::divert_checksums_valid(packet)) std::abort();  // the same layout test decides both
    if (!std::equal(filled.begin(), filled.end(), packet.begin())) std::abort();
    return;
  }
  if (!os::divert_checksums_valid(filled)) std::abort();
  std::size_t changed = 0;
  for (std::size_t i = 0; i < filled.size(); ++i) changed += filled[i] != packet[i];
  if (changed > 4) std::abort();
  std::vector<std::uint8_t> again = filled;
  if (!os::divert_calc_checksums(again) || again != filled) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t count = data[0] % (interception::kRecvBatchMax + 1);
  const std::span<const std::uint8_t> batch(data + 1, size - 1);

  std::span<const std::uint8_t> packets[interception::kRecvBatchMax];
  const std::size_t found = interception::split_received_batch(batch, count, packets);
  if (found > count) std::abort();
  if (count == 0) {
    if (found != 0) std::abort();
    return 0;
  }
  if (found == 0) std::abort();
  const std::uint8_t* at = batch.data();
  for (std::size_t i = 0; i < found; ++i) {
    if (packets[i].data() != at) std::abort();
    if (i + 1 < found) {
      if (packets[i].empty() || os::divert_packet_length(std::span(at, batch.data() + batch.size())) != packets[i].size())
        std::abort();
    }
    at += packets[i].size();
    check_checksums(packets[i]);
  }
  if (at != batch.data() + batch.size()) std::abort();
  return 0;
}
