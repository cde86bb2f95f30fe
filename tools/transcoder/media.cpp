#include "media.h"

#include <gst/video/video.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace reftranscoder {
namespace {

std::string FactoryName(GstElement* e) {
  GstElementFactory* f = gst_element_get_factory(e);
  return f != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
}

// Sets a numeric property from a 64-bit value, refusing values outside the
// property's range.
common::Result<void> SetNumber(GstElement* e, const char* name, int64_t value) {
  GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), name);
  if (pspec == nullptr) return common::Failf("{} has no property {}", FactoryName(e), name);
  GValue src = G_VALUE_INIT;
  GValue dst = G_VALUE_INIT;
  g_value_init(&src, G_TYPE_INT64);
  g_value_set_int64(&src, value);
  g_value_init(&dst, pspec->value_type);
  const bool converted = g_value_transform(&src, &dst);
  // Validation clamps an out-of-range value and says so.
  const bool changed = converted && g_param_value_validate(pspec, &dst);
  common::Result<void> result;
  if (!converted) {
    result = common::Failf("{}.{}: not a number", FactoryName(e), name);
  } else if (changed) {
    result = std::unexpected(common::Error::Wrap(kErrBadValue, fmt::format("{}.{}={} is out of range",
                                                                          FactoryName(e), name, value)));
  } else {
    g_object_set_property(G_OBJECT(e), name, &dst);
  }
  g_value_unset(&src);
  g_value_unset(&dst);
  return result;
}

MediaEnd EndOf(GstMessage* msg) {
  MediaEnd end;
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
    end.eos = true;
    return end;
  }
  GError* err = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(msg, &err, &debug);
  end.element = GST_MESSAGE_SRC(msg) != nullptr ? GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)) : "";
  end.message = err != nullptr ? err->message : "unknown error";
  if (debug != nullptr) end.message += fmt::format(" ({})", debug);
  if (err != nullptr) g_error_free(err);
  g_free(debug);
  return end;
}

common::Result<void> CheckDestination(GstElement* pipeline) {
  if (!GST_IS_BIN(pipeline)) return {};
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "udpsink");
  if (sink == nullptr) return {};
  gchar* host = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "host") != nullptr) {
    g_object_get(sink, "host", &host, nullptr);
  }
  gst_object_unref(sink);
  if (host == nullptr) return {};
  const std::string name = host;
  g_free(host);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return common::Failf("can't resolve destination host {}: {}", name, gai_strerror(rc));
  freeaddrinfo(res);
  return {};
}

// Calls `visit` with each element `it` yields until it returns true, and
// `resync` when the bin changed meanwhile (the walk then starts over); frees `it`.
template <typename Visit, typename Resync>
void Walk(GstIterator* it, Visit visit, Resync resync) {
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        done = visit(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        resync();
        gst_iterator_resync(it);
        break;
      default:
        done = true;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

// Calls `visit` with every element inside `bin`, nested bins included, until
// it returns true. After a change of the bin while iterating, elements may be
// visited again.
template <typename Visit>
void ForEachElement(GstElement* bin, Visit visit) {
  Walk(gst_bin_iterate_recurse(GST_BIN(bin)), visit, [] {});
}

GstElement* CaptureCapsFilter(GstElement* pipeline) {
  GstElement* found = nullptr;
  ForEachElement(pipeline, [&found](GstElement* e) {
    if (FactoryName(e) != "capsfilter") return false;
    GstCaps* caps = nullptr;
    g_object_get(e, "caps", &caps, nullptr);
    const bool raw = caps != nullptr && gst_caps_get_size(caps) > 0 &&
                     gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-raw");
    if (caps != nullptr) gst_caps_unref(caps);
    if (raw) found = GST_ELEMENT(gst_object_ref(e));
    return raw;
  });
  return found;
}

// Settings for live capture, applied only where the pipeline text leaves a
// property at its default: the text is the service's interface and wins
// wherever it says something.
//
// Latency (640x360, 15 fps, H.264): videorate keeps every frame until the
// next one arrives, to choose between them, which holds each frame one input
// period (66.7 ms); dropping only, it passes a frame on as it comes (the
// capture already runs at the output's rate, so it has nothing to
// duplicate). udpsink synchronises on the clock and so holds every frame
// until the pipeline's whole reported latency (86.7 ms) has passed since its
// capture, although the frame is ready long before: a live stream is sent as
// soon as it is encoded. x264enc and the libvpx encoders get no look-ahead.
//
// CPU (CPU seconds for 10 s of moving picture, 500 kbit/s): vp9enc at its
// default speed needs about 2.9 cores and falls behind without end; with
// cpu-used=8, two threads with row-mt it needs 0.08. vp8enc is cheap at its
// default speed, but threads=2 costs it ten times the CPU (left at one).
// x264enc with one thread spends the same CPU as with automatic threads and
// keeps closer to the requested bitrate (sliced threads split the rate
// control). x265enc is left as it is: a single worker pool saved 15 % of its
// CPU alone, but beside a browser on a busy machine it fell behind the page.
//
// Bitrate: libvpx's default variable rate lets a picture that changes
// everywhere take 5-7 times the target within the quantizer bound the text
// sets; constant rate with frame dropping keeps to the target by dropping
// frames instead. The libavcodec encoders get a rate-control buffer of half a
// second at the target (their default tolerance is 4 Mbit, whatever the
// target).
struct Tuning {
  const char* factory;
  const char* property;
  const char* value;      // in gst_util_set_object_arg's text form; unused when perBitrate is set
  double perBitrate = 0;  // the value is this many times the element's bitrate property
};
const Tuning kLiveTuning[] = {
    {"videorate", "drop-only", "true"},
    {"udpsink", "sync", "false"},
    {"vp9enc", "cpu-used", "8"},
    {"vp9enc", "lag-in-frames", "0"},
    {"vp9enc", "threads", "2"},
    {"vp9enc", "row-mt", "true"},
    {"vp9enc", "error-resilient", "default"},
    {"vp9enc", "end-usage", "cbr"},
    {"vp9enc", "dropframe-threshold", "30"},
    {"vp8enc", "cpu-used", "8"},
    {"vp8enc", "lag-in-frames", "0"},
    {"vp8enc", "error-resilient", "default"},
    {"vp8enc", "end-usage", "cbr"},
    {"vp8enc", "dropframe-threshold", "30"},
    {"x264enc", "threads", "1"},
    {"x264enc", "sync-lookahead", "0"},
    {"x264enc", "rc-lookahead", "0"},
    {"avenc_h263", "maxrate", nullptr, 1.0},
    {"avenc_h263", "bufsize", nullptr, 0.5},
    {"avenc_h263", "bitrate-tolerance", nullptr, 0.25},
    {"avenc_h263p", "maxrate", nullptr, 1.0},
    {"avenc_h263p", "bufsize", nullptr, 0.5},
    {"avenc_h263p", "bitrate-tolerance", nullptr, 0.25},
};

// Whether `e` still has the value a fresh element of its factory starts with
// (some encoders start with values other than their properties' declared
// defaults).
bool AtDefault(GstElement* e, GstElement* fresh, GParamSpec* pspec) {
  GValue current = G_VALUE_INIT;
  GValue initial = G_VALUE_INIT;
  g_value_init(&current, pspec->value_type);
  g_value_init(&initial, pspec->value_type);
  g_object_get_property(G_OBJECT(e), pspec->name, &current);
  g_object_get_property(G_OBJECT(fresh), pspec->name, &initial);
  const bool same = g_param_values_cmp(pspec, &current, &initial) == 0;
  g_value_unset(&current);
  g_value_unset(&initial);
  return same;
}

// The bitrate an encoder is set to, in bit/s; 0 when it has none.
int64_t BitrateOf(GstElement* encoder) {
  const std::string factory = FactoryName(encoder);
  const bool kbit = factory == "x264enc" || factory == "x265enc";
  const char* prop = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "target-bitrate") != nullptr
                         ? "target-bitrate"
                         : "bitrate";
  GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), prop);
  if (pspec == nullptr) return 0;
  GValue v = G_VALUE_INIT;
  GValue as64 = G_VALUE_INIT;
  g_value_init(&v, pspec->value_type);
  g_value_init(&as64, G_TYPE_INT64);
  g_object_get_property(G_OBJECT(encoder), prop, &v);
  int64_t bits = 0;
  if (g_value_transform(&v, &as64)) bits = g_value_get_int64(&as64) * (kbit ? 1000 : 1);
  g_value_unset(&v);
  g_value_unset(&as64);
  return bits;
}

void TuneElement(GstElement* e) {
  const std::string factory = FactoryName(e);
  GstElement* fresh = nullptr;
  std::string applied;
  for (const Tuning& t : kLiveTuning) {
    if (factory != t.factory) continue;
    if (fresh == nullptr) {
      fresh = gst_element_factory_make(factory.c_str(), nullptr);
      if (fresh == nullptr) return;
      gst_object_ref_sink(fresh);
    }
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), t.property);
    if (pspec == nullptr || !AtDefault(e, fresh, pspec)) continue;
    std::string value = t.value != nullptr ? t.value : "";
    if (t.perBitrate > 0) {
      const int64_t bits = BitrateOf(e);
      if (bits <= 0) continue;
      value = std::to_string(static_cast<int64_t>(static_cast<double>(bits) * t.perBitrate));
      // A value outside the property's range is left to the default.
      if (!SetNumber(e, t.property, std::stoll(value))) continue;
    } else {
      gst_util_set_object_arg(G_OBJECT(e), t.property, value.c_str());
    }
    applied += fmt::format(" {}={}", t.property, value);
  }
  if (fresh != nullptr) gst_object_unref(fresh);
  if (!applied.empty()) {
    std::printf("%s tuned for live capture:%s\n", factory.c_str(), applied.c_str());
    std::fflush(stdout);
  }
}

void TuneForLive(GstElement* pipeline) {
  if (!GST_IS_BIN(pipeline)) {
    TuneElement(pipeline);
    return;
  }
  ForEachElement(pipeline, [](GstElement* e) {
    TuneElement(e);
    return false;
  });
}

}  // namespace

// The paint time (low 32 bits of ms since the epoch) that the bench's stand-in
// conference page writes across its top as a row of 35 black/white blocks
// (white, black, 32 bits, their parity), read from a captured RGB frame.
std::optional<uint32_t> PaintedStamp(const GstVideoInfo& vi, const uint8_t* data) {
  constexpr int kBlocks = 35;
  const int w = GST_VIDEO_INFO_WIDTH(&vi);
  const int h = GST_VIDEO_INFO_HEIGHT(&vi);
  const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&vi, 0);
  const int ps = GST_VIDEO_INFO_COMP_PSTRIDE(&vi, 0);
  for (int y = std::max(1, h / 100); y < std::max(2, h * 6 / 100); y += 2) {
    uint32_t value = 0;
    int ones = 0;
    bool ok = true;
    for (int i = 0; i < kBlocks && ok; ++i) {
      const int x = static_cast<int>((i + 0.5) * w / kBlocks);
      const uint8_t* px = data + static_cast<ptrdiff_t>(y) * stride + static_cast<ptrdiff_t>(x) * ps;
      int sum = 0;
      for (int c = 0; c < 3; ++c) sum += px[GST_VIDEO_INFO_COMP_OFFSET(&vi, c)];
      const int bit = sum / 3 >= 128 ? 1 : 0;
      if (i == 0) {
        ok = bit == 1;
      } else if (i == 1) {
        ok = bit == 0;
      } else if (i < kBlocks - 1) {
        value = (value << 1) | static_cast<uint32_t>(bit);
        ones += bit;
      } else {
        ok = (ones % 2) == bit;
      }
    }
    if (ok) return value;
  }
  return std::nullopt;
}

// Per element: how far behind its time stamp (the capture time, in running
// time) a frame leaves it, sampled by a pad probe; at a sink, how far behind
// it arrives, and how long the sink then waits on the clock before it sends
// (the pipeline's latency less what the frame already is behind). When the
// captured page paints the bench's time stamp, also how long after its paint
// a frame was captured.
class StageTrace {
 public:
  explicit StageTrace(GstElement* pipeline) : pipeline_(GST_ELEMENT(gst_object_ref(pipeline))) {
    if (!GST_IS_BIN(pipeline)) return;
    std::vector<GstElement*> sorted;  // sinks first
    Walk(
        gst_bin_iterate_sorted(GST_BIN(pipeline)),
        [&sorted](GstElement* e) {
          sorted.push_back(GST_ELEMENT(gst_object_ref(e)));
          return false;
        },
        [&sorted] {
          for (GstElement* e : sorted) gst_object_unref(e);
          sorted.clear();
        });
    for (auto e = sorted.rbegin(); e != sorted.rend(); ++e) {
      GstPad* pad = gst_element_get_static_pad(*e, "src");
      const bool sink = pad == nullptr;
      if (sink) pad = gst_element_get_static_pad(*e, "sink");
      if (pad != nullptr) {
        auto stage = std::make_unique<Stage>();
        stage->owner = this;
        stage->name = GST_OBJECT_NAME(*e);
        stage->element = GST_ELEMENT(gst_object_ref(*e));
        stage->pad = pad;
        stage->sink = sink;
        stage->source = stages_.empty();
        stage->probe = gst_pad_add_probe(
            pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), OnBuffer,
            stage.get(), nullptr);
        stages_.push_back(std::move(stage));
      }
      gst_object_unref(*e);
    }
  }

  ~StageTrace() {
    for (auto& s : stages_) {
      gst_pad_remove_probe(s->pad, s->probe);
      gst_object_unref(s->pad);
      gst_object_unref(s->element);
    }
    gst_object_unref(pipeline_);
  }

  // One line of the median per stage since the last call, in ms; empty when
  // no frame passed.
  std::string Report() {
    GstClockTime latency = 0;
    GstQuery* q = gst_query_new_latency();
    if (gst_element_query(pipeline_, q)) {
      gboolean live = FALSE;
      GstClockTime min = 0, max = 0;
      gst_query_parse_latency(q, &live, &min, &max);
      if (live && GST_CLOCK_TIME_IS_VALID(min)) latency = min;
    }
    gst_query_unref(q);
    std::lock_guard lock(mu_);
    std::string line;
    size_t frames = 0;
    if (!page_samples_.empty()) {
      line += fmt::format(" page.capture={:.1f}", static_cast<double>(Median(page_samples_)) / 1e6);
      page_samples_.clear();
    }
    for (auto& s : stages_) {
      if (s->samples.empty()) continue;
      frames = std::max(frames, s->samples.size());
      const int64_t behind = Median(s->samples);
      line += fmt::format(" {}={:.1f}", s->name, static_cast<double>(behind) / 1e6);
      if (s->sink) {
        gboolean sync = FALSE;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(s->element), "sync") != nullptr) {
          g_object_get(s->element, "sync", &sync, nullptr);
        }
        const int64_t wait = sync ? std::max<int64_t>(0, static_cast<int64_t>(latency) - behind) : 0;
        line += fmt::format(" {}.wait={:.1f}", s->name, static_cast<double>(wait) / 1e6);
      }
      s->samples.clear();
    }
    if (frames == 0) return "";
    return fmt::format("latency stages (ms behind capture, median of {} frames):{} pipeline.latency={:.1f}", frames,
                       line, static_cast<double>(latency) / 1e6);
  }

 private:
  struct Stage {
    StageTrace* owner = nullptr;
    std::string name;
    GstElement* element = nullptr;
    GstPad* pad = nullptr;
    gulong probe = 0;
    bool sink = false;
    bool source = false;  // the first element: its frames may show the page's stamp
    GstClockTime last_pts = GST_CLOCK_TIME_NONE;  // guarded by owner->mu_
    std::vector<int64_t> samples;                 // guarded by owner->mu_
  };

  static int64_t Median(std::vector<int64_t>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }

  static GstPadProbeReturn OnBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* stage = static_cast<Stage*>(data);
    GstBuffer* buf = nullptr;
    if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
      buf = GST_PAD_PROBE_INFO_BUFFER(info);
    } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info); list != nullptr &&
                                                                          gst_buffer_list_length(list) > 0) {
      buf = gst_buffer_list_get(list, 0);
    }
    if (buf == nullptr || !GST_BUFFER_PTS_IS_VALID(buf)) return GST_PAD_PROBE_OK;
    const GstClockTime now = gst_element_get_current_running_time(stage->element);
    if (!GST_CLOCK_TIME_IS_VALID(now)) return GST_PAD_PROBE_OK;
    // Encoders move time stamps and segment together (x264enc by hours):
    // only running time compares across elements.
    GstClockTime at = GST_BUFFER_PTS(buf);
    if (GstEvent* ev = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0); ev != nullptr) {
      const GstSegment* segment = nullptr;
      gst_event_parse_segment(ev, &segment);
      if (segment != nullptr && segment->format == GST_FORMAT_TIME) {
        at = gst_segment_to_running_time(segment, GST_FORMAT_TIME, at);
      }
      gst_event_unref(ev);
    }
    if (!GST_CLOCK_TIME_IS_VALID(at)) return GST_PAD_PROBE_OK;
    const int64_t behind = static_cast<int64_t>(now) - static_cast<int64_t>(at);
    std::lock_guard lock(stage->owner->mu_);
    // Several buffers of one frame (packets) count once: the first.
    if (GST_BUFFER_PTS(buf) == stage->last_pts) return GST_PAD_PROBE_OK;
    stage->last_pts = GST_BUFFER_PTS(buf);
    if (stage->samples.size() < kMaxSamples) stage->samples.push_back(behind);
    if (stage->source && (info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
      if (auto since = SincePaint(pad, buf, behind); since && stage->owner->page_samples_.size() < kMaxSamples) {
        stage->owner->page_samples_.push_back(*since);
      }
    }
    return GST_PAD_PROBE_OK;
  }

  // How long (ns) after the page painted it a frame was grabbed, `behind` ns
  // ago; nullopt when the frame shows no stamp.
  static std::optional<int64_t> SincePaint(GstPad* pad, GstBuffer* buf, int64_t behind) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) return std::nullopt;
    GstVideoInfo vi;
    const bool rgb = gst_video_info_from_caps(&vi, caps) && GST_VIDEO_INFO_IS_RGB(&vi) &&
                     GST_VIDEO_INFO_N_PLANES(&vi) == 1 && GST_VIDEO_INFO_COMP_PSTRIDE(&vi, 0) >= 3;
    gst_caps_unref(caps);
    if (!rgb) return std::nullopt;
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return std::nullopt;
    std::optional<uint32_t> painted;
    if (map.size >= GST_VIDEO_INFO_SIZE(&vi)) painted = PaintedStamp(vi, map.data);
    gst_buffer_unmap(buf, &map);
    if (!painted) return std::nullopt;
    const int64_t grabbedNs = g_get_real_time() * 1000 - behind;
    const auto grabbedMs = static_cast<uint32_t>(static_cast<uint64_t>(grabbedNs / 1'000'000));
    const auto since = static_cast<int32_t>(grabbedMs - *painted);  // wraps with the low 32 bits
    if (since < 0 || since > 10'000) return std::nullopt;
    return static_cast<int64_t>(since) * 1'000'000 + grabbedNs % 1'000'000;
  }

  static constexpr size_t kMaxSamples = 4096;
  GstElement* pipeline_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Stage>> stages_;
  std::vector<int64_t> page_samples_;  // guarded by mu_
};

// Keeps what the encoder puts out to its bitrate over any second: a leaky
// bucket of encoded bytes drains at the bitrate, and a raw frame that comes
// while more than a second's worth is still in it is dropped before the
// encoder. An encoder whose own rate control cannot keep to the bitrate (a
// quantizer bound, a codec's largest quantizer) then sends fewer frames
// instead of more bits; one that keeps to it never meets the bound.
class RateGuard {
 public:
  RateGuard(GstElement* encoder, int64_t bitsPerSec) : encoder_(GST_ELEMENT(gst_object_ref(encoder))),
                                                       bits_per_sec_(bitsPerSec) {
    sink_ = gst_element_get_static_pad(encoder, "sink");
    src_ = gst_element_get_static_pad(encoder, "src");
    if (sink_ != nullptr) {
      sink_probe_ = gst_pad_add_probe(sink_, GST_PAD_PROBE_TYPE_BUFFER, OnRaw, this, nullptr);
    }
    if (src_ != nullptr) {
      src_probe_ = gst_pad_add_probe(
          src_, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), OnEncoded,
          this, nullptr);
    }
  }
  ~RateGuard() {
    if (sink_ != nullptr) {
      gst_pad_remove_probe(sink_, sink_probe_);
      gst_object_unref(sink_);
    }
    if (src_ != nullptr) {
      gst_pad_remove_probe(src_, src_probe_);
      gst_object_unref(src_);
    }
    gst_object_unref(encoder_);
  }
  void SetBitrate(int64_t bitsPerSec) {
    std::lock_guard lock(mu_);
    bits_per_sec_ = bitsPerSec;
  }
  // Frames dropped since the last call, and the bitrate kept to.
  std::pair<uint64_t, int64_t> TakeDropped() {
    std::lock_guard lock(mu_);
    return {std::exchange(dropped_, 0), bits_per_sec_};
  }

 private:
  // Drains the bucket up to now; mu_ held.
  void drainLocked() {
    const GstClockTime now = gst_element_get_current_running_time(encoder_);
    if (!GST_CLOCK_TIME_IS_VALID(now)) return;
    if (GST_CLOCK_TIME_IS_VALID(last_) && now > last_) {
      level_ -= static_cast<double>(bits_per_sec_) / 8 * static_cast<double>(now - last_) / 1e9;
      level_ = std::max(level_, 0.0);
    }
    last_ = now;
  }

  static GstPadProbeReturn OnRaw(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* g = static_cast<RateGuard*>(data);
    std::lock_guard lock(g->mu_);
    g->drainLocked();
    if (g->bits_per_sec_ > 0 && g->level_ > static_cast<double>(g->bits_per_sec_) / 8 * kWindowSec) {
      ++g->dropped_;
      return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
  }

  static GstPadProbeReturn OnEncoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* g = static_cast<RateGuard*>(data);
    size_t bytes = 0;
    if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
      bytes = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info); list != nullptr) {
      bytes = gst_buffer_list_calculate_size(list);
    }
    std::lock_guard lock(g->mu_);
    g->drainLocked();
    g->level_ += static_cast<double>(bytes);
    return GST_PAD_PROBE_OK;
  }

  static constexpr double kWindowSec = 1.0;
  GstElement* encoder_;
  GstPad* sink_ = nullptr;
  GstPad* src_ = nullptr;
  gulong sink_probe_ = 0;
  gulong src_probe_ = 0;
  std::mutex mu_;
  int64_t bits_per_sec_;                   // guarded by mu_
  double level_ = 0;                       // bytes; guarded by mu_
  GstClockTime last_ = GST_CLOCK_TIME_NONE;  // guarded by mu_
  uint64_t dropped_ = 0;                   // guarded by mu_
};

common::Result<std::unique_ptr<MediaPipeline>> MediaPipeline::Start(const std::string& text, EndCallback onEnd,
                                                                    MediaOptions options) {
  std::unique_ptr<MediaPipeline> m(new MediaPipeline());
  m->on_end_ = std::move(onEnd);
  GError* err = nullptr;
  m->pipeline_ = gst_parse_launch(text.c_str(), &err);
  if (err != nullptr) {
    std::string msg = err->message;
    g_error_free(err);
    if (m->pipeline_ != nullptr) {
      gst_object_unref(m->pipeline_);
      m->pipeline_ = nullptr;
    }
    return common::Failf("pipeline: {}", msg);
  }
  if (GST_IS_BIN(m->pipeline_)) m->encoder_ = gst_bin_get_by_name(GST_BIN(m->pipeline_), "encoder");
  TuneForLive(m->pipeline_);
  // udpsink drops what it cannot address without a word: a destination that
  // does not resolve is reported before anything is sent.
  if (auto dest = CheckDestination(m->pipeline_); !dest) {
    MediaEnd end{false, "udpsink", dest.error().Message()};
    if (m->on_end_) m->on_end_(end);
    return common::Failf("udpsink: {}", end.message);
  }
  if (gst_element_set_state(m->pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    GstBus* bus = gst_element_get_bus(m->pipeline_);
    GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    MediaEnd end = msg != nullptr ? EndOf(msg) : MediaEnd{false, "pipeline", "can't start playing"};
    if (msg != nullptr) gst_message_unref(msg);
    if (m->on_end_) m->on_end_(end);
    return common::Failf("{}: {}", end.element, end.message);
  }
  if (options.traceStages) m->trace_ = std::make_unique<StageTrace>(m->pipeline_);
  if (options.rateGuard && m->encoder_ != nullptr) {
    if (const int64_t bits = BitrateOf(m->encoder_); bits > 0) m->guard_ = std::make_unique<RateGuard>(m->encoder_, bits);
  }
  m->bus_thread_ = std::thread([p = m.get()] { p->WatchBus(); });
  return m;
}

MediaPipeline::~MediaPipeline() {
  stop_.Raise();
  if (bus_thread_.joinable()) bus_thread_.join();
  if (pipeline_ != nullptr) gst_element_set_state(pipeline_, GST_STATE_NULL);
  trace_.reset();
  guard_.reset();
  if (encoder_ != nullptr) gst_object_unref(encoder_);
  if (pipeline_ != nullptr) gst_object_unref(pipeline_);
}

void MediaPipeline::WatchBus() {
  GstBus* bus = gst_element_get_bus(pipeline_);
  constexpr auto kTraceEvery = std::chrono::seconds(5);
  auto nextTrace = std::chrono::steady_clock::now() + kTraceEvery;
  auto nextGuard = nextTrace;
  while (!stop_.Raised()) {
    if (trace_ && std::chrono::steady_clock::now() >= nextTrace) {
      nextTrace += kTraceEvery;
      if (const std::string line = trace_->Report(); !line.empty()) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      }
    }
    if (guard_ && std::chrono::steady_clock::now() >= nextGuard) {
      nextGuard += kTraceEvery;
      if (const auto [dropped, bits] = guard_->TakeDropped(); dropped > 0) {
        std::printf("rate guard: %llu frames dropped in %lld s to keep to %lld kbit/s\n",
                    static_cast<unsigned long long>(dropped), static_cast<long long>(kTraceEvery.count()),
                    static_cast<long long>(bits / 1000));
        std::fflush(stdout);
      }
    }
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    if (msg == nullptr) continue;
    const MediaEnd end = EndOf(msg);
    gst_message_unref(msg);
    if (on_end_) on_end_(end);
    break;
  }
  gst_object_unref(bus);
}

bool MediaPipeline::Playing() {
  std::lock_guard lock(mu_);
  GstState state = GST_STATE_NULL, pending = GST_STATE_NULL;
  gst_element_get_state(pipeline_, &state, &pending, 0);
  return state == GST_STATE_PLAYING;
}

common::Result<void> MediaPipeline::ForceKeyFrame() {
  std::lock_guard lock(mu_);
  if (encoder_ == nullptr) return common::Fail("the pipeline has no element named encoder");
  GstPad* src = gst_element_get_static_pad(encoder_, "src");
  if (src == nullptr) return common::Fail("the encoder has no src pad");
  GstEvent* ev = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
  const bool handled = gst_pad_send_event(src, ev);
  gst_object_unref(src);
  if (!handled) return common::Fail("the encoder refused the key frame request");
  std::printf("key frame requested from %s\n", FactoryName(encoder_).c_str());
  std::fflush(stdout);
  return {};
}

common::Result<void> MediaPipeline::setBitrateLocked(int64_t kbitPerSec) {
  if (encoder_ == nullptr) return common::Fail("the pipeline has no element named encoder");
  if (kbitPerSec <= 0) {
    return std::unexpected(common::Error::Wrap(kErrBadValue, fmt::format("bitrate {} is not positive", kbitPerSec)));
  }
  const std::string factory = FactoryName(encoder_);
  const bool kbit = factory == "x264enc" || factory == "x265enc";
  const int64_t value = kbit ? kbitPerSec : kbitPerSec * 1000;
  const char* prop =
      g_object_class_find_property(G_OBJECT_GET_CLASS(encoder_), "target-bitrate") != nullptr ? "target-bitrate"
                                                                                               : "bitrate";
  if (auto r = SetNumber(encoder_, prop, value); !r) return r;
  if (guard_) guard_->SetBitrate(kbitPerSec * 1000);
  std::printf("%s %s set to %lld %s\n", factory.c_str(), prop, static_cast<long long>(value),
              kbit ? "kbit/s" : "bit/s");
  std::fflush(stdout);
  return {};
}

common::Result<void> MediaPipeline::SetBitrate(int64_t kbitPerSec) {
  std::lock_guard lock(mu_);
  return setBitrateLocked(kbitPerSec);
}

common::Result<void> MediaPipeline::SetOutput(int64_t width, int64_t height, int64_t framerate, int64_t kbitPerSec) {
  std::lock_guard lock(mu_);
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (width <= 0 || height <= 0 || framerate <= 0 || width > kMax || height > kMax || framerate > kMax) {
    return std::unexpected(common::Error::Wrap(
        kErrBadValue, fmt::format("video size {}x{} at {} fps is not valid", width, height, framerate)));
  }
  GstElement* filter = CaptureCapsFilter(pipeline_);
  if (filter == nullptr) return common::Fail("the pipeline has no capture caps");
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, static_cast<int>(width), "height",
                                      G_TYPE_INT, static_cast<int>(height), "framerate", GST_TYPE_FRACTION,
                                      static_cast<int>(framerate), 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1,
                                      nullptr);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  gst_object_unref(filter);
  std::printf("capture set to %lldx%lld at %lld fps\n", static_cast<long long>(width),
              static_cast<long long>(height), static_cast<long long>(framerate));
  std::fflush(stdout);
  return setBitrateLocked(kbitPerSec);
}

}  // namespace reftranscoder
