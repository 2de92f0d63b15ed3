// Feeds arbitrary client bytes (masked frames, or anything else) to the frame
// reader of a server, once whole and once in chunks whose sizes the input
// chooses, and checks that both give the same events and that every event
// keeps the reader's promises.
#include "frame_reader_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return frame_fuzz::checkInput(frame_fuzz::FrameSender::Client, data, size);
}
