#pragma once

// Sends batches of datagrams on one connected UDP socket, several per system
// call. Where the kernel offers UDP segmentation (UDP_SEGMENT), a run of
// consecutive datagrams of one size (the last of the run may be shorter) goes
// down the network stack as one send and is cut back into those datagrams
// below it: each still leaves as its own datagram, byte for byte and in order,
// while the stack's per-datagram work is done once per run.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace rtp {

class BatchSender {
 public:
  struct Result {
    uint64_t sent = 0;    // datagrams the kernel took
    uint64_t bytes = 0;   // their bytes
    uint64_t failed = 0;  // datagrams whose send failed
    uint64_t segmented = 0;  // of the sent, those that went in a segmented send
  };

  // `fd` is a connected UDP socket, used by Send until the caller closes it;
  // segmentation is used if the kernel has it for this socket.
  explicit BatchSender(int fd);

  // Sends each iovec as one datagram, in order. Never blocks. A datagram whose
  // send fails is only counted; the others still go, and none is sent twice.
  // A segmented send the kernel refuses is sent again one datagram at a time;
  // when the refusal says the socket's path cannot segment (at all, or
  // datagrams of that size), later runs are not segmented (at that size).
  // One thread at a time.
  Result Send(std::span<const iovec> datagrams);

  // Largest datagram still sent segmented; 0 when segmentation is off.
  size_t MaxSegmentBytes() const { return maxSegmentBytes_; }

 private:
  void sendChunk(std::span<const iovec> datagrams, Result& result);
  void sendOneByOne(std::span<const iovec> datagrams, Result& result);

  const int fd_;
  size_t maxSegmentBytes_;
};

}  // namespace rtp
