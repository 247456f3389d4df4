#include "dispatch/process_setup.hpp"
#include "window/window_app.hpp"

int main(int argc, char** argv) {
  tarnwick::dispatch::prepare_process();
  return tarnwick::window::run(argc, argv);
}
