#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/sync.h"

namespace reftranscoder {

// How the media pipeline ended by itself.
struct MediaEnd {
  bool eos = false;     // end of stream
  std::string element;  // the element that failed (errors only)
  std::string message;
};

// How the pipeline runs beside what its text says.
struct MediaOptions {
  // Prints every 5 s, per element, how far behind its capture time a frame
  // leaves it ("latency stages: ..."), for the benchmark's decomposition.
  bool traceStages = false;
  // Drops raw frames before the element named "encoder" while it has sent
  // more than a second's worth of its bitrate beyond the bitrate.
  bool rateGuard = true;
};

class StageTrace;
class RateGuard;

// Errors the control service answers with INVALID_ARGUMENT.
inline const common::Error kErrBadValue{"value out of range"};

// The encode pipeline, built from launch text. Control operations are safe
// from any thread.
class MediaPipeline {
 public:
  using EndCallback = std::function<void(const MediaEnd&)>;

  // Parses and starts the pipeline; `onEnd` is called once, from a pipeline
  // thread, when it stops on an error or at the end of the stream.
  static common::Result<std::unique_ptr<MediaPipeline>> Start(const std::string& text, EndCallback onEnd,
                                                              MediaOptions options = {});
  ~MediaPipeline();  // stops the pipeline

  bool Playing();
  // Makes the element named "encoder" emit a key frame.
  common::Result<void> ForceKeyFrame();
  // Sets the encoder bitrate; `kbitPerSec` is converted to the unit of the
  // encoder's property (kbit/s for x264enc/x265enc, bit/s for the others).
  common::Result<void> SetBitrate(int64_t kbitPerSec);
  // Sets the capture size and frame rate, and the bitrate.
  common::Result<void> SetOutput(int64_t width, int64_t height, int64_t framerate, int64_t kbitPerSec);

 private:
  MediaPipeline() = default;
  void WatchBus();
  common::Result<void> setBitrateLocked(int64_t kbitPerSec);

  std::mutex mu_;
  GstElement* pipeline_ = nullptr;
  GstElement* encoder_ = nullptr;  // may be null when the text names none
  EndCallback on_end_;
  common::StopSignal stop_;
  std::unique_ptr<StageTrace> trace_;  // set before the bus thread starts
  std::unique_ptr<RateGuard> guard_;   // set before the bus thread starts; its own lock
  std::thread bus_thread_;
};

}  // namespace reftranscoder
