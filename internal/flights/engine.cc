#include "internal/flights/engine.h"

namespace flights {

Result Replay(std::span<const InputMessage> messages) { return {}; }

}  // namespace flights
