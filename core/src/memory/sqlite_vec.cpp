#include "memory/sqlite_vec.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <mutex>
#include <system_error>

namespace tarnwick::memory {
namespace {

// sqlite-vec's entry point, as every loadable SQLite extension declares it.
constexpr const char* kEntryPoint = "sqlite3_vec_init";

std::mutex registration_mutex;
bool registered = false;

CoreError unavailable(std::string_view reason) {
  return CoreError::database_error(fmt::format("sqlite-vec extension unavailable: {}", reason));
}

}  // namespace

std::filesystem::path bundled_sqlite_vec_path() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    std::filesystem::path beside = program.parent_path() / "vec0.so";
    if (std::filesystem::is_regular_file(beside, error)) return beside;
  }
  return TW_SQLITE_VEC_PATH;
}

Result<void> register_sqlite_vec(const std::filesystem::path& path) {
  std::lock_guard lock(registration_mutex);
  if (registered) return {};
  if (!path.is_absolute()) return std::unexpected(unavailable(fmt::format("{} is not an absolute path", path.string())));
  // RTLD_NOW: an extension with a missing symbol fails here, not inside a
  // statement. The handle stays open for the life of the process, since every
  // later connection calls into it.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::unexpected(unavailable(dlerror()));
  void* entry = dlsym(library, kEntryPoint);
  if (entry == nullptr) {
    std::string reason = fmt::format("{} has no {}", path.string(), kEntryPoint);
    dlclose(library);
    return std::unexpected(unavailable(reason));
  }
  // The registration's result is not examined: it fails only when out of
  // memory, and the first statement naming vec0 would then say so.
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(entry));
  registered = true;
  return {};
}

}  // namespace tarnwick::memory
