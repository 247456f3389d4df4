#include "window/window_app.hpp"

int main(int argc, char** argv) {
  tarnwick::window::prepare_process();
  return tarnwick::window::run(argc, argv);
}
