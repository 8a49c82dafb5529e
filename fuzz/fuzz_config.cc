// The configuration loaders on arbitrary file bytes and environment values:
// an error or a configuration, never a crash and never an exception out of
// the module. A configuration that loads is a valid one.
//
// Input layout: up to four environment variables, each "NAME=VALUE\n" with
// "ORVELT_" put in front of NAME, then a line "--\n", then the file bytes.
// Without that line the whole input is the file.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_util.h"
#include "internal/core/unique_fd.h"
#include "internal/infra/config/config.h"
#include "pkg/utils/log_config.h"

namespace {

std::filesystem::path& Dir() {
  static std::filesystem::path dir;
  return dir;
}

// The configuration file, open for the whole run. Rewriting it in place
// through one descriptor keeps the file system out of the picture: a file
// truncated and closed on every input makes some file systems flush it to
// disk each time, which under load takes longer than any input may.
core::UniqueFd& File() {
  static core::UniqueFd fd;
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "fuzz_config.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) fuzz::Fail("mkdtemp", tmpl);
  Dir() = tmpl;
  std::filesystem::create_directories(Dir() / "configs");
  const std::string path = (Dir() / "configs" / "config.fuzz.toml").string();
  File().reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!File()) fuzz::Fail("open", path);
  // The directory is removed when the process ends normally.
  std::atexit([] { std::filesystem::remove_all(Dir()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  config::Environment env;
  std::string_view file = input;
  if (size_t sep = input.find("--\n"); sep != std::string_view::npos) {
    std::string_view vars = input.substr(0, sep);
    file = input.substr(sep + 3);
    while (!vars.empty() && env.size() < 4) {
      const size_t nl = vars.find('\n');
      std::string_view line = vars.substr(0, nl);
      vars = nl == std::string_view::npos ? std::string_view()
                                          : vars.substr(nl + 1);
      const size_t eq = line.find('=');
      env.emplace_back(
          "ORVELT_" + std::string(line.substr(0, eq)),
          eq == std::string_view::npos ? "" : std::string(line.substr(eq + 1)));
    }
  }

  if (::pwrite(File().get(), file.data(), file.size(), 0) !=
          static_cast<ssize_t>(file.size()) ||
      ::ftruncate(File().get(), static_cast<off_t>(file.size())) != 0) {
    fuzz::Fail("writing the configuration file", Dir().string());
  }

  try {
    core::Result<config::Config> cfg =
        config::LoadConfig(Dir().string(), "fuzz", env);
    if (cfg) {
      fuzz::Check(cfg->Validate().has_value(),
                  "loaded configuration does not validate");
    } else {
      fuzz::Check(!cfg.error().Message().empty(), "error without message");
    }
  } catch (const std::exception& e) {
    fuzz::Fail("exception out of LoadConfig", e.what());
  } catch (...) {
    fuzz::Fail("exception out of LoadConfig", "not a std::exception");
  }

  try {
    core::Result<utils::LoggerConfig> log = utils::DecodeLoggerConfig(file);
    if (!log) {
      fuzz::Check(!log.error().Message().empty(), "error without message");
    }
  } catch (const std::exception& e) {
    fuzz::Fail("exception out of DecodeLoggerConfig", e.what());
  } catch (...) {
    fuzz::Fail("exception out of DecodeLoggerConfig", "not a std::exception");
  }
  return 0;
}
