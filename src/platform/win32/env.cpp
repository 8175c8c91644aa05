#include "platform/env.hpp"

#include <cstdlib>

#include "platform/win32/win.hpp"

namespace vq::platform {

const EnvLookup& process_env() {
  // The wide environment, as UTF-8: the narrow one is in the system's code page.
  static const EnvLookup env = [](const char* name) -> std::optional<std::string> {
    const std::wstring wide_name = win32::widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
      ::SetLastError(ERROR_SUCCESS);
      const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                static_cast<DWORD>(value.size()));
      if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (n < value.size()) {
        value.resize(n);
        return win32::narrow(value);
      }
      value.resize(n);
    }
  };
  return env;
}

namespace {

// FOLDERID_ProgramData.
constexpr GUID kProgramDataFolder = {
    0x62ab5d82, 0xfdc1, 0x4dc3, {0xa9, 0xdd, 0x07, 0x0d, 0x1d, 0x49, 0x5d, 0x97}};

// The known folder of programs' machine-wide data; none when the system cannot say. The shell's
// library is opened only here, so that no other process of the program pays for loading it.
std::optional<std::filesystem::path> program_data_folder() {
  using GetKnownFolderPath = HRESULT(WINAPI*)(REFGUID, DWORD, HANDLE, PWSTR*);
  using FreeTaskMemory = void(WINAPI*)(void*);
  HMODULE shell = ::LoadLibraryW(L"shell32.dll");
  HMODULE com = ::LoadLibraryW(L"ole32.dll");
  std::optional<std::filesystem::path> out;
  if (shell != nullptr && com != nullptr) {
    const auto get = reinterpret_cast<GetKnownFolderPath>(
        reinterpret_cast<void*>(::GetProcAddress(shell, "SHGetKnownFolderPath")));
    const auto release = reinterpret_cast<FreeTaskMemory>(
        reinterpret_cast<void*>(::GetProcAddress(com, "CoTaskMemFree")));
    PWSTR path = nullptr;
    if (get != nullptr && release != nullptr) {
      if (SUCCEEDED(get(kProgramDataFolder, 0, nullptr, &path)) && path != nullptr &&
          *path != L'\0') {
        out = std::filesystem::path(path);
      }
      release(path);
    }
  }
  if (com != nullptr) ::FreeLibrary(com);
  if (shell != nullptr) ::FreeLibrary(shell);
  return out;
}

}  // namespace

const std::filesystem::path& machine_root() {
  static const std::filesystem::path root =
      program_data_folder().value_or(std::filesystem::path(L"C:\\ProgramData"));
  return root;
}

bool cmd_delayed_expansion() {
  // cmd.exe reads the machine's value, then the user's over it; 1 turns expansion on.
  bool on = false;
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (::RegGetValueW(root, L"Software\\Microsoft\\Command Processor", L"DelayedExpansion",
                       RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS) {
      on = value == 1;
    }
  }
  return on;
}

Result<void> set_env(const char* name, std::string_view value) {
  const std::wstring wide_name = win32::widen(name);
  const std::wstring wide_value = win32::widen(value);
  // The C runtime keeps a copy of its own, which getenv and the libraries read. It takes an
  // empty value for a removal (of its copy and of the system's), so the system's variable is
  // set afterwards.
  if (const int rc = ::_wputenv_s(wide_name.c_str(), wide_value.c_str()); rc != 0) {
    return io_error(rc);
  }
  if (!::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str())) return win32::last_error();
  return ok();
}

Result<void> unset_env(const char* name) {
  const std::wstring wide_name = win32::widen(name);
  // An empty value removes the runtime's copy and the system's variable.
  if (const int rc = ::_wputenv_s(wide_name.c_str(), L""); rc != 0) return io_error(rc);
  if (!::SetEnvironmentVariableW(wide_name.c_str(), nullptr) &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return win32::last_error();
  }
  return ok();
}

namespace {

bool blank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

// The words of a command line after the program's name, by the C runtime's rules: blanks part
// words outside double quotes; 2n backslashes before a quote give n and the quote opens or
// closes a quoted run, 2n+1 give n and a literal quote; a doubled quote inside a quoted run is
// one literal quote; other backslashes are themselves. The name itself ends at the first blank,
// or at its closing quote when it starts with one, and holds no escapes.
std::vector<std::wstring> split_command_line(const wchar_t* line) {
  std::vector<std::wstring> words;
  const wchar_t* p = line;
  if (*p == L'"') {
    ++p;
    while (*p != L'\0' && *p != L'"') ++p;
    if (*p == L'"') ++p;
  } else {
    while (*p != L'\0' && !blank(*p)) ++p;
  }
  for (;;) {
    while (blank(*p)) ++p;
    if (*p == L'\0') break;
    std::wstring word;
    bool quoted = false;
    while (*p != L'\0' && (quoted || !blank(*p))) {
      if (*p == L'\\') {
        std::size_t n = 0;
        while (*p == L'\\') {
          ++n;
          ++p;
        }
        if (*p == L'"') {
          word.append(n / 2, L'\\');
          if (n % 2 == 1) {
            word += L'"';
            ++p;
          }
        } else {
          word.append(n, L'\\');
        }
      } else if (*p == L'"') {
        if (quoted && p[1] == L'"') {
          word += L'"';
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        word += *p++;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace

// Windows keeps the command line it shows other processes in a copy of its own, made when the
// process was created, apart from the C runtime's `argv`: blanking `argv` would hide nothing,
// and the system's copy is not the program's to rewrite.
void blank_program_argument(std::string_view, std::size_t, std::size_t) {}

std::vector<std::string> program_arguments(int argc, char** argv) {
  const wchar_t* line = ::GetCommandLineW();
  if (line == nullptr)
    return argc < 1 ? std::vector<std::string>{} : std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> args;
  for (const std::wstring& word : split_command_line(line)) args.push_back(win32::narrow(word));
  return args;
}

}  // namespace vq::platform
