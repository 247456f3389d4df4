// The program's start of the embedded connection, as EmbeddedStart calls it.
#pragma once

#include "dispatch/startup.hpp"

namespace tarnwick::dispatch {

// The starter both front ends give EmbeddedStart: the embedded
// connection over the configuration file, its events going to `events`.
EmbeddedStarter embedded_starter(EventSink& events);

}  // namespace tarnwick::dispatch
