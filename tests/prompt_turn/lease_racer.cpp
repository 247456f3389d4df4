// Takes one session's lease when told to, and reports how it went:
//   lease_racer <history dir> <session id>
// Reads "go" from standard input, tries the lease once and prints "won",
// "locked {pid} {host}" or "error {text}"; holds what it took until its
// input ends, then releases it and exits.
#include <iostream>
#include <optional>
#include <string>

#include "prompt_turn/session_lease.hpp"

int main(int argc, char** argv) {
  using namespace tarnwick;
  if (argc != 3) return 2;
  auto id = Uuid::parse(argv[2]);
  if (!id) return 2;
  std::string line;
  if (!std::getline(std::cin, line) || line != "go") return 3;
  std::optional<prompt_turn::SessionLease> held;
  auto lease = prompt_turn::SessionLease::acquire(argv[1], *id, argv[2]);
  if (lease) {
    held.emplace(std::move(*lease));
    std::cout << "won" << std::endl;
  } else if (lease.error().is(CoreError::Kind::SessionLocked)) {
    std::cout << "locked " << lease.error().pid() << " " << lease.error().host() << std::endl;
  } else {
    std::cout << "error " << lease.error().display() << std::endl;
  }
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
