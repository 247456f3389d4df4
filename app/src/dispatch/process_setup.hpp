// What a program of ours does first, before any thread or descriptor exists.
#pragma once

namespace tarnwick::dispatch {

// Every one of the three standard descriptors that is not open is reopened on
// /dev/null, so that a later diagnostic can neither fail nor land in a file or
// socket that happened to get descriptor 2; SIGPIPE is ignored, so a write to
// a pipe whose reader has gone fails instead of ending the process.
void prepare_process();

}  // namespace tarnwick::dispatch
