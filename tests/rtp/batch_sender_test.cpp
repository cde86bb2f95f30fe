/*
 * Checks a batch sender against a real UDP receiver: what arrives must equal what was handed over,
 * byte for byte and in order, and the returned counts must match. Data flows from a list of sizes
 * to filled buffers, then to iovecs pointing into them, then through the sender's descriptor to
 * the receiver. Where one sender makes several sends, its segment size limit carries over from one
 * to the next, so their order matters.
 */
#include "rtp/batch_sender.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "rtp/udp.h"
#include "rtp_test_util.h"

namespace {

using rtptest::Bytes;

// Datagrams of the given sizes, each filled with bytes of its own.
std::vector<Bytes> Datagrams(const std::vector<size_t>& sizes) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Bytes b(sizes[i]);
    // Multiplying the index by 7 shifts the pattern, so equally long datagrams differ and a swap
    // shows: datagram 2 starts with 14, 15, 16. Values wrap at 256, but the starts stay distinct
    // for the 150 datagrams of the largest case.
    for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i * 7 + k);
    out.push_back(std::move(b));
  }
  return out;
}

// The entries point into the given buffers, which must stay alive and unresized until the send
// returns.
std::vector<iovec> Vecs(std::vector<Bytes>& datagrams) {
  std::vector<iovec> v;
  for (Bytes& b : datagrams) v.push_back({b.data(), b.size()});
  return v;
}

std::vector<size_t> Repeat(size_t size, size_t count) { return std::vector<size_t>(count, size); }

std::vector<size_t> Concat(std::initializer_list<std::vector<size_t>> parts) {
  std::vector<size_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class BatchSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = rtp::DialUDP(receiver_.Addr());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    socket_ = std::move(*s);
  }

  // Sends `sizes` and checks that exactly those datagrams arrive, in order.
  rtp::BatchSender::Result SendAndExpect(rtp::BatchSender& sender, const std::vector<size_t>& sizes) {
    std::vector<Bytes> datagrams = Datagrams(sizes);
    const std::vector<iovec> vecs = Vecs(datagrams);
    const rtp::BatchSender::Result r = sender.Send(vecs);
    EXPECT_EQ(r.sent, sizes.size());
    EXPECT_EQ(r.failed, 0u);
    EXPECT_EQ(r.bytes, std::accumulate(sizes.begin(), sizes.end(), size_t{0}));
    for (size_t i = 0; i < datagrams.size(); ++i) {
      auto got = receiver_.Recv();
      if (!got) {
        ADD_FAILURE() << "datagram " << i << " of " << datagrams.size() << " did not arrive";
        break;
      }
      EXPECT_EQ(*got, datagrams[i]) << "datagram " << i << " (" << sizes[i] << " bytes)";
    }
    EXPECT_FALSE(receiver_.Recv(std::chrono::milliseconds(50))) << "more datagrams than were sent";
    return r;
  }

  rtptest::UdpPeer receiver_;
  rtp::Socket socket_;
};

TEST_F(BatchSenderTest, EveryDatagramArrivesWholeAndInOrder) {
  rtp::BatchSender sender(socket_.Fd());
  ASSERT_GT(sender.MaxSegmentBytes(), 0u) << "this kernel has UDP segmentation";
  struct Case {
    std::string name;
    std::vector<size_t> sizes;
    uint64_t segmented;  // datagrams expected to leave in segmented sends
  };
  // A run is equal sizes plus at most one shorter last datagram, and a datagram sent alone is not
  // counted. So 500, 500 | 1200, 1200, 300 | 1200 gives 2 + 3 = 5, and twelve of 12000 bytes split
  // 5 + 5 + 2, as six would exceed the largest UDP datagram.
  const std::vector<Case> cases = {
      {"one", {1200}, 0},
      {"one size", Repeat(1200, 10), 10},
      {"a frame: equal packets and a shorter last", Concat({Repeat(1200, 9), {431}}), 10},
      {"a longer one ends a run", {500, 500, 1200, 1200, 300, 1200}, 5},
      {"two shorter after a run: the second goes alone", {1200, 1200, 300, 300}, 3},
      {"empty datagrams are sent alone", {0, 1200, 1200, 0, 0}, 2},
      {"longest datagrams: five to a send", Repeat(12000, 12), 12},
      {"more than one send may carry", Repeat(100, 64), 64},
      {"more than a round of system calls", Repeat(700, 150), 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = SendAndExpect(sender, c.sizes);
    EXPECT_EQ(r.segmented, c.segmented);
  }
  // A refused segmented send would have lowered the limit below the refused size, so this shows
  // that none of the cases met a refusal.
  EXPECT_GT(sender.MaxSegmentBytes(), 12000u);
}

TEST_F(BatchSenderTest, RefusedSegmentedSendGoesOneByOneAndIsNotTriedAgainAtThatSize) {
  // Segmentation needs UDP checksums; a socket told to send without them makes
  // the kernel refuse every segmented send (EINVAL), before anything leaves.
  const int off = 1;
  ASSERT_EQ(::setsockopt(socket_.Fd(), SOL_SOCKET, SO_NO_CHECK, &off, sizeof off), 0);
  rtp::BatchSender sender(socket_.Fd());
  // The limit must start above 1200, or the first run would not be tried and the drop to 1199
  // would prove nothing.
  ASSERT_GT(sender.MaxSegmentBytes(), 1200u);

  EXPECT_EQ(SendAndExpect(sender, Concat({Repeat(1200, 5), {100}, Repeat(1300, 3)})).segmented, 0u);
  // Refused at 1200: longer datagrams are not tried, shorter ones still are.
  EXPECT_EQ(sender.MaxSegmentBytes(), 1199u);
  // 1250 is above the limit of 1199, so no segmented send is tried and the limit stays. The
  // 800-byte run below is under it, is tried and refused, and leaves 799.
  EXPECT_EQ(SendAndExpect(sender, Repeat(1250, 4)).segmented, 0u);
  EXPECT_EQ(sender.MaxSegmentBytes(), 1199u);
  EXPECT_EQ(SendAndExpect(sender, Repeat(800, 4)).segmented, 0u);
  EXPECT_EQ(sender.MaxSegmentBytes(), 799u);
}

TEST_F(BatchSenderTest, SendFailuresAreCountedPerDatagram) {
  rtp::BatchSender sender(socket_.Fd());
  std::vector<Bytes> datagrams = Datagrams(Repeat(1200, 8));
  const std::vector<iovec> vecs = Vecs(datagrams);
  socket_.Close();  // a send on a closed descriptor fails for every datagram
  // The sender still holds the old descriptor number. Opening another descriptor before this call
  // could reuse that number and change the outcome.
  const auto r = sender.Send(vecs);
  EXPECT_EQ(r.sent, 0u);
  EXPECT_EQ(r.failed, 8u);
  EXPECT_EQ(r.bytes, 0u);
}

}  // namespace
