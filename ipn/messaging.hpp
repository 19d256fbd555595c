// The in-process event bus in one include: message types, system messages,
// event pipes and the registry.
#pragma once

#include "ipn/event_pipe.hpp"
#include "ipn/evloop.hpp"
#include "ipn/message_type.hpp"
#include "ipn/messaging_raw_event.hpp"
