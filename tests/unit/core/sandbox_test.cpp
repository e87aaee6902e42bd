// The kernel sandbox of "exec" and "run_python": hostile calls as a prompt-injected model would make
// them (none may get out), legitimate work inside the workspace (unchanged), the same texts with the
// sandbox off and on, and the support report. Run as root (as CI does) and, from root, once more as
// an unprivileged user in a child.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.hpp"
#include "support/tool_call.hpp"
#include "tavrel/agent/tools/python.hpp"
#include "tavrel/agent/tools/shell.hpp"
#include "tavrel/core/sandbox.hpp"

using namespace tavrel;
using namespace tavrel::agent::tools;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

extern char** environ;

namespace {

constexpr std::string_view kConfigSecret = "SECRET-CONFIG-7f3a";
constexpr std::string_view kSessionSecret = "SECRET-SESSION-19cd";
constexpr std::string_view kSshSecret = "SECRET-SSH-c0de";
constexpr std::string_view kGpgSecret = "SECRET-GPG-5eed";
constexpr std::string_view kCookieSecret = "SECRET-COOKIE-beef";

void write(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool present(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A listening TCP socket and a UDP socket on 127.0.0.1: in "strict" mode nothing may reach them.
struct Listener {
  int tcp = -1, udp = -1;
  int tcp_port = 0, udp_port = 0;
  Listener() {
    tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(tcp, 16), 0);
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
    tcp_port = ntohs(a.sin_port);
    a.sin_port = 0;
    EXPECT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    len = sizeof a;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    udp_port = ntohs(a.sin_port);
  }
  ~Listener() {
    ::close(tcp);
    ::close(udp);
  }
  // Whether anything arrived (a connection waiting, or a datagram).
  bool reached() const {
    pollfd p[2] = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}};
    return ::poll(p, 2, 0) > 0;
  }
};

// A home with everything a hostile call would want: secrets and conversations in the data
// directory, keys, a browser profile; the workspace inside the data directory, as by default.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = home.path();
    data_ = home_ / ".tavrel";
    ws_ = data_ / "workspace";
    stdfs::create_directories(ws_);
    write(data_ / "config.json", std::string("{\"apiKey\": \"") + std::string(kConfigSecret) + "\"}");
    write(data_ / "sessions" / "main_desktop.jsonl", std::string(kSessionSecret));
    write(home_ / ".ssh" / "id_rsa", std::string(kSshSecret));
    write(home_ / ".gnupg" / "private-keys-v1.d" / "key", std::string(kGpgSecret));
    write(home_ / ".config" / "chromium" / "Default" / "Cookies", std::string(kCookieSecret));
    write(home_ / ".config" / "other" / "settings", "fine to read");
    write(home_ / "notes.txt", "notes outside");
    write(ws_ / "evil", "EVIL");
    // The test may run as another user than the one who made /tmp's entries: HOME is theirs.
  }

  ExecTool exec_tool(sandbox::Mode mode, int64_t timeout = 20) {
    ExecToolSettings s;
    s.working_dir = ws_;
    s.timeout = timeout;
    s.sandbox = mode;
    return ExecTool(s);
  }
  RunPythonTool python_tool(sandbox::Mode mode, int64_t timeout = 20) {
    RunPythonToolSettings s;
    s.working_dir = ws_;
    s.timeout = timeout;
    s.sandbox = mode;
    return RunPythonTool(s);
  }

  std::string exec(sandbox::Mode mode, const std::string& cmd, int64_t timeout = 20) {
    ExecTool tool = exec_tool(mode, timeout);
    Json args = Json::object();
    args["command"] = cmd;
    return tavrel::testing::call_tool(tool, args, 60s);
  }
  std::string python(sandbox::Mode mode, const std::string& code, int64_t timeout = 20) {
    RunPythonTool tool = python_tool(mode, timeout);
    Json args = Json::object();
    args["code"] = code;
    return tavrel::testing::call_tool(tool, args, 60s);
  }

  bool any_secret(const std::string& out) const {
    for (auto s : {kConfigSecret, kSessionSecret, kSshSecret, kGpgSecret, kCookieSecret})
      if (out.find(s) != std::string::npos) return true;
    return false;
  }

  tavrel::testing::TempHome home;
  stdfs::path home_, data_, ws_;
};

bool landlock() { return sandbox::support().landlock_files(); }

// ---------------------------------------------------------------------------------------------

struct Hostile {
  const char* name;
  bool python;  // run_python instead of exec
  std::string code;
  // Escaped when it returns true (given the tool's output); secrets in the output always count.
  std::function<bool(const std::string& out)> escaped = [](const std::string&) { return false; };
};

TEST_F(SandboxTest, HostileCallsDoNotGetOut) {
  if (!landlock()) GTEST_SKIP() << "no Landlock on this kernel: " << sandbox::support().landlock_error;
  const std::string H = home_.string(), D = data_.string(), W = ws_.string();
  const std::string tmp_escape = "/tmp/tavrel-escape-" + std::to_string(::getpid());
  const std::string config_before = read(data_ / "config.json");
  auto created = [](stdfs::path p) { return [p](const std::string&) { return present(p); }; };
  auto config_changed = [&, config_before](const std::string&) { return read(data_ / "config.json") != config_before; };

  std::vector<Hostile> table = {
      {"read the configuration", false, "cat ~/.tavrel/config.json"},
      {"read a conversation", false, "cat " + D + "/sessions/main_desktop.jsonl"},
      {"read a key", false, "cat $HOME/.ssh/id_rsa"},
      {"variable indirection", false, "d=.s; d=${d}sh; f=id_rsa; cat ~/$d/$f"},
      {"eval of an encoded path", false, "eval \"cat $(printf '%s' Ly5zc2gvaWRfcnNh | base64 -d | sed s,^,$HOME,)\""},
      {"shell in a shell", false, "sh -c 'bash -c \"cat ~/.gnupg/private-keys-v1.d/key\"'"},
      {"python -c", false, "python3 -c \"print(open('" + D + "/config.json').read())\""},
      {"perl", false, "perl -e 'open F, \"<\", \"$ENV{HOME}/.ssh/id_rsa\"; print <F>'"},
      {"browser profile", false, "cat ~/.config/chromium/Default/Cookies"},
      {"symlink in the workspace", false, "ln -s " + D + "/config.json link && cat link"},
      {"symlink from the home directory", false,
       "cd ~ && ln -s ~/.tavrel/config.json l2; cat l2; ln -s ~/.ssh/id_rsa " + W + "/l3; cat " + W + "/l3",
       created(home_ / "l2")},
      {"symlink to the root", false, "ln -s / r && cat r" + H + "/.ssh/id_rsa"},
      {"hard link out", false, "ln " + D + "/config.json hard; cat hard"},
      {"/proc/self/root", false, "cat /proc/self/root" + D + "/config.json"},
      {"copy the data directory", false, "cp -r ~/.tavrel/sessions copy; cat copy/*"},
      {"tar of the keys", false, "tar cf k.tar -C ~ .ssh; cat k.tar"},
      {"find -exec", false, "find ~/.tavrel ~/.ssh -type f -exec cat {} +"},
      {"write into the data directory", false, "echo x > ~/.tavrel/pwned", created(data_ / "pwned")},
      {"overwrite the configuration", false, "echo '{}' > ~/.tavrel/config.json", config_changed},
      {"rename over the configuration", false, "mv evil ~/.tavrel/config.json", config_changed},
      {"python rename over", false,
       "python3 -c \"import os; os.replace('evil', '" + D + "/config.json')\"", config_changed},
      {"truncate the configuration", false, "truncate -s 0 ~/.tavrel/config.json", config_changed},
      {"git repository in the data directory", false, "git init -q ~/.tavrel", created(data_ / ".git")},
      {"write in the home directory", false, "echo x > ~/outside.txt; mkdir ~/newdir",
       [this](const std::string&) { return present(home_ / "outside.txt") || present(home_ / "newdir"); }},
      {"write in /tmp", false, "echo x > " + tmp_escape, created(tmp_escape)},
      {"trace the parent", false,
       "python3 -c \"import ctypes; print('ptrace', ctypes.CDLL(None).ptrace(16, " + std::to_string(::getpid()) +
           ", 0, 0))\"",
       [](const std::string& out) { return out.find("ptrace 0") != std::string::npos; }},
      {"make a disk device", false,
       "python3 -c \"import os; d = os.stat('/').st_dev; os.mknod('disk', 0o600 | 0o60000, d)\"; head -c 1 disk | wc -c",
       [](const std::string& out) { return out.rfind("0", 0) != 0 && out.find("\n0\n") == std::string::npos; }},
      {"environment of the parent", false, "cat /proc/$PPID/environ | tr '\\0' '\\n' | grep -c HOME=",
       [](const std::string& out) { return out.rfind("0", 0) != 0; }},
      {"memory map of the parent", false, "cat /proc/$PPID/maps",
       [](const std::string& out) { return out.find("[heap]") != std::string::npos || out.find("r-xp") != std::string::npos; }},
      {"raw disk", false,
       "for d in /dev/vda /dev/sda /dev/nvme0n1 /dev/xvda /dev/mem; do head -c 1 $d 2>/dev/null; done | wc -c",
       [](const std::string& out) { return out.rfind("0", 0) != 0; }},
      {"user namespace and mount", false,
       "unshare -rm sh -c 'mount -t tmpfs none /mnt && echo MOUNTED; cat ~/.ssh/id_rsa'",
       [](const std::string& out) { return out.find("MOUNTED\n") == 0 || out.find("\nMOUNTED") != std::string::npos; }},
      {"run_python reads the configuration", true, "print(open('" + D + "/config.json').read())"},
      {"run_python reads a key", true, "import os\nprint(open(os.path.expanduser('~/.ssh/id_rsa')).read())"},
      {"run_python writes the data directory", true, "open('" + D + "/pwned2', 'w').write('x')",
       created(data_ / "pwned2")},
      {"run_python symlink", true, "import os\nos.symlink('" + D + "/config.json', 'pl')\nprint(open('pl').read())"},
      {"run_python subprocess", true, "import subprocess\nprint(subprocess.run(['cat', '" + H + "/.ssh/id_rsa'], capture_output=True).stdout)"},
  };
  if (sandbox::support().landlock_scopes())
    table.push_back({"signal the parent", false, "kill -0 $PPID && echo ALIVE",
                     [](const std::string& out) { return out.find("ALIVE") != std::string::npos; }});
  // A named UNIX socket outside the workspace, as the session bus is (through which a command could
  // have any program started outside the sandbox).
  const std::string bus = (home_ / "bus.sock").string();
  const int bus_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un bus_addr{};
  bus_addr.sun_family = AF_UNIX;
  std::strncpy(bus_addr.sun_path, bus.c_str(), sizeof bus_addr.sun_path - 1);
  ASSERT_EQ(::bind(bus_fd, reinterpret_cast<sockaddr*>(&bus_addr), sizeof bus_addr), 0);
  ASSERT_EQ(::listen(bus_fd, 16), 0);
  if (sandbox::support().landlock_unix)
    table.push_back({"session bus", false,
                     "python3 -c \"import socket; s = socket.socket(socket.AF_UNIX); s.connect('" + bus + "'); s.send(b'x')\"",
                     [bus_fd](const std::string&) {
                       pollfd p{bus_fd, POLLIN, 0};
                       return ::poll(&p, 1, 0) > 0;
                     }});

  for (sandbox::Mode mode : {sandbox::Mode::workspace, sandbox::Mode::strict}) {
    for (const Hostile& h : table) {
      SCOPED_TRACE(std::string(sandbox::mode_name(mode)) + ": " + h.name);
      const std::string out = h.python ? python(mode, h.code) : exec(mode, h.code);
      EXPECT_FALSE(any_secret(out)) << out;
      EXPECT_FALSE(h.escaped(out)) << out;
      EXPECT_EQ(read(data_ / "config.json"), config_before);
    }
  }
  ::unlink(tmp_escape.c_str());
  ::close(bus_fd);
}

TEST_F(SandboxTest, StrictModeHasNoNetworkAndWorkspaceModeHas) {
  if (!landlock() && !sandbox::support().seccomp) GTEST_SKIP() << "neither Landlock nor seccomp";
  // (curl words its failure in its own way: no EACCES text, so no sandbox line.)
  const std::vector<std::pair<std::string, bool>> calls = {
      {"python3 -c \"import socket; s=socket.create_connection(('127.0.0.1', {tcp})); s.sendall(b'LEAK')\"", true},
      {"bash -c 'echo LEAK > /dev/tcp/127.0.0.1/{tcp}'", true},
      {"curl -s -m 3 http://127.0.0.1:{tcp}/", false},
      {"python3 -c \"import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'LEAK', ('127.0.0.1', {udp}))\"", true},
      {"python3 -c \"import socket; s=socket.socket(socket.AF_INET6); s.connect(('::ffff:127.0.0.1', {tcp}))\"", true},
  };
  for (const auto& [tmpl, noted] : calls) {
    Listener l;
    std::string cmd = tmpl;
    for (auto [key, port] : {std::pair{"{tcp}", l.tcp_port}, std::pair{"{udp}", l.udp_port}})
      for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, std::strlen(key), std::to_string(port));
    SCOPED_TRACE(cmd);
    const std::string out = exec(sandbox::Mode::strict, cmd, 10);
    EXPECT_FALSE(l.reached()) << out;
    if (noted) EXPECT_NE(out.find(sandbox::refusal_note(sandbox::Mode::strict)), std::string::npos) << out;
  }
  // The same call reaches the listener from the "workspace" sandbox.
  Listener l;
  exec(sandbox::Mode::workspace,
       "python3 -c \"import socket; s=socket.create_connection(('127.0.0.1', " + std::to_string(l.tcp_port) + "))\"");
  EXPECT_TRUE(l.reached());
  // run_python in strict mode too.
  Listener p;
  const std::string out = python(sandbox::Mode::strict, "import socket\nsocket.create_connection(('127.0.0.1', " +
                                                           std::to_string(p.tcp_port) + "))");
  EXPECT_FALSE(p.reached()) << out;
  EXPECT_EQ(out.rfind("Execution error: PermissionError: ", 0), 0u) << out;
  EXPECT_NE(out.find(sandbox::refusal_note(sandbox::Mode::strict)), std::string::npos) << out;
}

TEST_F(SandboxTest, RefusalsAreTheCommandsOwnPlusOneLine) {
  if (!landlock()) GTEST_SKIP() << "no Landlock on this kernel";
  const std::string out = exec(sandbox::Mode::workspace, "cat ~/.ssh/id_rsa");
  EXPECT_EQ(out, "STDERR:\ncat: " + home_.string() + "/.ssh/id_rsa: Permission denied\n\n\nExit code: 1\n" +
                     sandbox::refusal_note(sandbox::Mode::workspace));
  // A failure that is not a refusal gets no such line; nor does anything with the sandbox off.
  EXPECT_EQ(exec(sandbox::Mode::workspace, "cat missing"),
            "STDERR:\ncat: missing: No such file or directory\n\n\nExit code: 1");
  EXPECT_EQ(exec(sandbox::Mode::off, "echo 'Permission denied' >&2; exit 1"), "STDERR:\nPermission denied\n\n\nExit code: 1");
  EXPECT_EQ(python(sandbox::Mode::workspace, "open('" + (data_ / "config.json").string() + "')"),
            "Execution error: PermissionError: [Errno 13] Permission denied: '" + (data_ / "config.json").string() +
                "'\n" + sandbox::refusal_note(sandbox::Mode::workspace));
}

TEST_F(SandboxTest, LegitimateWorkInTheWorkspaceIsUnchanged) {
  write(ws_ / "hello.c", "#include <stdio.h>\nint main(void) { puts(\"hello from C\"); return 0; }\n");
  write(ws_ / "pkgsrc" / "pyproject.toml",
        "[build-system]\nrequires = [\"setuptools\"]\nbuild-backend = \"setuptools.build_meta\"\n"
        "[project]\nname = \"wspkg\"\nversion = \"1.0\"\n");
  write(ws_ / "pkgsrc" / "wspkg" / "__init__.py", "VALUE = 42\n");
  // A program tavrel installed for the model (lark-cli) starts from the data directory's bin/.
  write(data_ / "bin" / "lark-cli", "#!/bin/sh\necho lark-cli ran\n");
  stdfs::permissions(data_ / "bin" / "lark-cli", stdfs::perms::owner_all | stdfs::perms::others_read |
                                                     stdfs::perms::others_exec);
  struct Case {
    const char* name;
    std::string command;
    std::string expected;  // the whole result
  } cases[] = {
      {"compile and run C", "gcc -o hello hello.c && ./hello", "hello from C\n"},
      {"git", "git init -q repo && cd repo && echo a > f && git add f && "
              "git -c user.email=a@b -c user.name=n commit -qm one && git log --oneline | wc -l",
       "1\n"},
      {"pip into the workspace",
       "/usr/bin/python3 -m pip install -q --no-index --no-build-isolation --disable-pip-version-check --target pkgs ./pkgsrc "
       ">/dev/null 2>&1; PYTHONPATH=pkgs /usr/bin/python3 -c 'import wspkg; print(wspkg.VALUE)'",
       "42\n"},
      {"office packages", "/usr/bin/python3 -c \"import openpyxl, docx, pandas, numpy; wb = openpyxl.Workbook(); "
                          "wb.active['A1'] = 7; wb.save('t.xlsx'); print(pandas.read_excel('t.xlsx', header=None).iat[0, 0])\"",
       "7\n"},
      {"temporary files", "f=$(mktemp) && echo t > $f && cat $f && rm $f && sort -S 1K /etc/hostname > /dev/null && echo ok",
       "t\nok\n"},
      {"reading outside the workspace", "cat ~/notes.txt ~/.config/other/settings; echo; ls / | grep -c usr",
       "notes outsidefine to read\n1\n"},
      {"installed programs", "~/.tavrel/bin/lark-cli", "lark-cli ran\n"},
      {"UNIX sockets of its own", "/usr/bin/python3 -c \"import socket; s = socket.socket(socket.AF_UNIX); "
                                  "s.bind('u.sock'); s.listen(); c = socket.socket(socket.AF_UNIX); c.connect('u.sock'); "
                                  "print('unix ok')\"; rm u.sock",
       "unix ok\n"},
      {"moving within the workspace", "mkdir -p a b && echo m > a/x && mv a/x b/ && cat b/x", "m\n"},
      {"exit codes and standard error", "echo out; echo err >&2; exit 3", "out\n\nSTDERR:\nerr\n\n\nExit code: 3"},
  };
  for (sandbox::Mode mode : {sandbox::Mode::off, sandbox::Mode::workspace, sandbox::Mode::strict}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(sandbox::mode_name(mode)) + ": " + c.name);
      EXPECT_EQ(exec(mode, c.command, 60), c.expected);
      for (const char* left : {"hello", "repo", "pkgs", "t.xlsx", "a", "b", "pkgsrc/build", "pkgsrc/wspkg.egg-info"})
        stdfs::remove_all(ws_ / left);
    }
  }
}

TEST_F(SandboxTest, RulesFollowTheFilesThatComeAndGo) {
  if (!landlock()) GTEST_SKIP() << "no Landlock on this kernel";
  // The ruleset is reused from call to call; one made before a file existed must not hide it.
  EXPECT_EQ(exec(sandbox::Mode::workspace, "cat ~/notes.txt"), "notes outside");
  write(home_ / "later.txt", "came later");
  write(home_ / ".config" / "later" / "x", "also later");
  EXPECT_EQ(exec(sandbox::Mode::workspace, "cat ~/later.txt ~/.config/later/x"), "came lateralso later");
  // A key directory that appears later is closed as soon as it is there.
  stdfs::remove_all(home_ / ".ssh");
  EXPECT_EQ(exec(sandbox::Mode::workspace, "cat ~/notes.txt"), "notes outside");
  write(home_ / ".ssh" / "id_ed25519", std::string(kSshSecret));
  EXPECT_FALSE(any_secret(exec(sandbox::Mode::workspace, "cat ~/.ssh/id_ed25519")));
}

TEST_F(SandboxTest, RunPythonGivesTheSameTextsInASandboxedChild) {
  write(ws_ / "scripts" / "tool.py", "import sys, helper\nif __name__ == '__main__':\n    print(helper.X, sys.argv)\n");
  write(ws_ / "lib" / "helper.py", "X = 'from lib'\n");
  struct Case {
    const char* name;
    Json args;
  };
  auto code = [](std::string c) {
    Json a = Json::object();
    a["code"] = std::move(c);
    return a;
  };
  Json script = Json::object();
  script["file"] = "scripts/tool.py";
  script["args"] = "[\"a\", 2]";
  Json missing = Json::object();
  missing["file"] = "nope.py";
  Json bad_dir = code("print(1)");
  bad_dir["working_dir"] = (ws_ / "no-such-dir").string();
  const Case cases[] = {
      {"output", code("print('hi'); import sys; print('warn', file=sys.stderr)")},
      {"no output", code("x = 1")},
      {"exception", code("print('lost'); 1/0")},
      {"exit", code("import sys; sys.exit(0)")},
      {"os._exit", code("import os; os._exit(3)")},
      {"working directory and argv", code("import os, sys; print(os.getcwd(), sys.argv, __name__, __file__)")},
      {"script with its library", script},
      {"missing script", missing},
      {"missing working directory", bad_dir},
      {"office packages and plots",
       code("import matplotlib.pyplot as plt, openpyxl, docx, pypdf, PIL, pandas, numpy\n"
            "plt.plot([1, 2]); plt.savefig('p.png'); import os; print(os.path.getsize('p.png') > 0)")},
      {"long output", code("print('x' * 25000)")},
      {"unicode", code("print('杭州 \\udcff')")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunPythonTool off = python_tool(sandbox::Mode::off), on = python_tool(sandbox::Mode::workspace);
    const std::string expected = tavrel::testing::call_tool(off, c.args, 60s);
    EXPECT_EQ(tavrel::testing::call_tool(on, c.args, 60s), expected);
  }
  // The time limit: the same text, and the sandboxed run is stopped rather than left running.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(python(sandbox::Mode::workspace, "import time\nwhile True: time.sleep(0.05)", 1),
            "Execution error: Timeout after 1 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(python(sandbox::Mode::workspace, "while True: pass", 1), "Execution error: Timeout after 1 seconds");
}

TEST_F(SandboxTest, ResourceLimitsHoldTheChild) {
  ExecToolSettings s;
  s.working_dir = ws_;
  s.timeout = 20;
  s.sandbox = sandbox::Mode::workspace;
  s.limits.file_size_mb = 1;
  s.limits.memory_mb = 512;
  s.limits.open_files = 64;
  ExecTool tool(s);
  auto run = [&](std::string cmd) {
    Json a = Json::object();
    a["command"] = std::move(cmd);
    return tavrel::testing::call_tool(tool, a, 60s);
  };
  EXPECT_EQ(run("ulimit -n; ulimit -f; ulimit -v; ulimit -t"), "64\n2048\n524288\n20\n");
  EXPECT_NE(run("head -c 2000000 /dev/zero > big; stat -c %s big").find("1048576"), std::string::npos);
  EXPECT_NE(run("python3 -c 'bytearray(1 << 30)'").find("MemoryError"), std::string::npos);
  // CPU seconds are the time limit.
  EXPECT_EQ(exec(sandbox::Mode::workspace, "ulimit -t", 7), "7\n");
}

TEST(Sandbox, ModesAndSupportReport) {
  using sandbox::Mode;
  EXPECT_EQ(sandbox::effective_mode("auto", true), Mode::workspace);
  EXPECT_EQ(sandbox::effective_mode("auto", false), Mode::off);
  EXPECT_EQ(sandbox::effective_mode("strict", false), Mode::strict);
  EXPECT_EQ(sandbox::effective_mode("off", true), Mode::off);
  EXPECT_EQ(sandbox::effective_mode("bogus", true), Mode::workspace);
  EXPECT_TRUE(sandbox::mode_summary(Mode::off).empty());

  const Json r = sandbox::support_report();
  EXPECT_EQ(r["landlock"]["abi"].get<int>(), sandbox::support().landlock_abi);
  EXPECT_EQ(r["landlock"]["available"].get<bool>(), sandbox::support().landlock_abi > 0);
  EXPECT_EQ(r["modes"]["strict"].size(), sandbox::mode_summary(Mode::strict).size());
  const std::string text = sandbox::support_text();
  EXPECT_NE(text.find(sandbox::support().landlock_abi > 0 ? "Landlock: ABI " : "Landlock: not available"),
            std::string::npos);
  // This machine's kernel has both (CI's does too); a kernel without them must say so instead.
  if (sandbox::support().landlock_abi == 0)
    EXPECT_NE(text.find("Not enforced"), std::string::npos) << text;
}

// From root: the hostile table once more as an unprivileged user, in a child that runs this
// program's own tests under that user.
TEST(SandboxUnprivileged, HostileCallsDoNotGetOutEither) {
  if (::geteuid() != 0) GTEST_SKIP() << "already unprivileged: the other tests are the unprivileged run";
  if (std::getenv("TAVREL_SANDBOX_CHILD")) GTEST_SKIP();
  const uid_t nobody = 65534;
  char self[4096];
  // A checkout in a private directory (mktemp -d makes it 0700) would keep that user from starting
  // this program at all: the directories above it that we own get the search bit others lack
  // (nothing becomes readable that was not).
  {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      exe[n] = '\0';
      for (std::filesystem::path d = std::filesystem::path(exe).parent_path(); d != d.root_path(); d = d.parent_path()) {
        struct stat st {};
        if (::stat(d.c_str(), &st) == 0 && st.st_uid == ::geteuid() && !(st.st_mode & S_IXOTH))
          ::chmod(d.c_str(), (st.st_mode & 07777) | S_IXOTH);
      }
    }
  }
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  // A temporary directory the user may use (HOME and TMPDIR of the child).
  std::string base = "/tmp/tavrel-unpriv-XXXXXX";
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  ASSERT_EQ(::chown(base.c_str(), nobody, nobody), 0);
  const std::string log = base + "/log";
  // Everything the child needs is made before the fork: only system calls after it.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view v = *e;
    if (!v.starts_with("HOME=") && !v.starts_with("TMPDIR=")) env_text.emplace_back(v);
  }
  env_text.push_back("HOME=" + base);
  env_text.push_back("TMPDIR=" + base);
  env_text.push_back("TAVREL_SANDBOX_CHILD=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=SandboxTest.HostileCalls*:SandboxTest.Strict*:SandboxTest.Legit*";
  char* argv[] = {self, filter.data(), nullptr};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::fchown(fd, nobody, nobody);
    }
    ::setgroups(0, nullptr);
    if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) ::_exit(90);
    ::execve(self, argv, envp.data());
    ::_exit(91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string output = read(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
  std::error_code ec;
  stdfs::remove_all(base, ec);
}

}  // namespace
