// Responder: the way back for one command's answer.
//
// A front end makes one per request; the dispatcher calls it exactly once
// with the answer (the result, or the failure as a JSON value), or releases
// it unanswered when the program stops. It may be called on any thread, so a
// front end that must answer on its own thread moves the answer there, into
// the same ordered queue as its events.
#pragma once

#include <functional>

#include "commands/command_table.hpp"

namespace tarnwick::dispatch {

using Responder = std::move_only_function<void(commands::Answer)>;

}  // namespace tarnwick::dispatch
