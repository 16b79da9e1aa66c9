// Test helpers: the fake Zarvo service (tests/support/fake_service.py) as a child process, a plain
// socket client for its control interface, and small process utilities.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Declared here because posix_spawn below hands this process's environment to the child unchanged.
extern char** environ;

namespace zarvo::testing {

// A TCP port on 127.0.0.1 that nothing listens on (bound once, then released).
inline int closed_port() {
  // Binding to port 0 lets the kernel pick a free port. getsockname reads that choice back, and
  // closing the socket leaves the port with no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One HTTP/1.0 exchange with 127.0.0.1:port; returns the response body.
inline std::string plain_http(int port, const std::string& method, const std::string& path,
                              const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The ten-second send and receive time-outs keep a stuck control server from hanging a test; a
  // timed-out read ends the loop below just as end of stream does.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("control connection failed");
  }
  // HTTP/1.0 without keep-alive means the server closes after answering, so reading until read
  // returns 0 collects the whole response.
  std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                        "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    auto n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buf[4096];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    response.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Everything after the first blank line is the body. A response cut off inside its headers has
  // no blank line and yields an empty string.
  auto split = response.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : response.substr(split + 4);
}

// When ZARVO_PYTHON is defined at build time it names the interpreter; otherwise the plain name
// python3 is used.
inline std::string python_executable() {
#ifdef ZARVO_PYTHON
  return ZARVO_PYTHON;
#else
  return "python3";
#endif
}

// The fake service as a child process; stopped (SIGTERM) when the object goes away. Its standard
// input is a pipe held by this process, so it also ends if the test process dies.
class FakeService {
 public:
  explicit FakeService(std::vector<std::string> extra_args = {}) {
    // The child writes to out_pipe and reads from in_pipe. The parent keeps only out_pipe[0] until
    // the READY line is read, and in_pipe[1] for the object's whole lifetime.
    int out_pipe[2], in_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(in_pipe) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {python_executable(),
                                     std::string(ZARVO_SOURCE_DIR) + "/tests/support/fake_service.py"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto descriptors 1 and 0 wires the pipes into the child. The addclose actions drop the
    // parent-side ends inside the child, so this process holds the only write end of the child's
    // stdin.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(in_pipe[0]);
    stdin_fd_ = in_pipe[1];
    ::fcntl(stdin_fd_, F_SETFD, FD_CLOEXEC);
    if (rc != 0) throw std::runtime_error("cannot start the fake service");
    // Wait (bounded) for "READY <port> <plain_port>".
    std::string line;
    // Reading one byte at a time never consumes past the READY line, and each poll waits only for
    // what is left of the 30s budget. A time-out, error or end of stream leaves a partial line
    // that sscanf then rejects.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_pipe[0], POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      if (::read(out_pipe[0], &c, 1) != 1) break;
      line.push_back(c);
    }
    ::close(out_pipe[0]);
    // A constructor that throws gets no destructor call, so stop() has to kill and reap a child
    // that started but never printed READY.
    if (std::sscanf(line.c_str(), "READY %d %d", &port_, &control_port_) != 2) {
      stop();
      throw std::runtime_error("fake service did not start: " + line);
    }
  }
  ~FakeService() { stop(); }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Control calls return only the response body and ignore its status. requests() parses that body
  // as JSON, so an empty answer makes it throw.
  void add_rules(const nlohmann::json& rules) {
    plain_http(control_port_, "POST", "/_control/rules", rules.dump());
  }
  void reset() { plain_http(control_port_, "POST", "/_control/reset"); }
  nlohmann::json requests() {
    return nlohmann::json::parse(plain_http(control_port_, "GET", "/_control/requests"));
  }

 private:
  // Resetting pid_ and stdin_fd_ to -1 makes repeated calls do nothing. waitpid reaps the child so
  // that no zombie remains.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  // Both ports come from the READY line: port_ is the service itself, and control_port_ is the
  // plain-HTTP port that add_rules, reset and requests talk to.
  int port_ = 0;
  int control_port_ = 0;
};

// Sets (or with nullptr unsets) an environment variable for the lifetime of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into old_ before setenv can replace it. old_ stays empty when the
    // variable was unset, and the destructor then unsets it again instead of leaving the test's
    // value in place.
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zarvo::testing
