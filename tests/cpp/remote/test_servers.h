// Servers for the remote tests, started on 127.0.0.1 by the tests themselves: moto's
// S3-compatible server (a child process, seeded through boto3) and a small HTTP server of our
// own whose answers each test scripts (refusals, server errors, stalls, broken bodies).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. Both spawns below pass it on, so the children
// inherit the test process's environment, PATH included.
extern char** environ;

namespace qv::testing {

// Binding to port 0 makes the kernel pick a free port, and getsockname reads the choice back. The
// socket is closed before returning, so that the server about to be started can bind that number
// itself.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A loopback connect succeeds once something listens on the port. The MotoServer constructor polls
// this to learn when the child is ready.
inline bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Runs a program and waits for it; returns its exit status (-1 when it could not start).
inline int run_program(const std::vector<std::string>& argv) {
  // posix_spawnp wants a null-terminated array of char pointers. These point into argv's own
  // strings, which outlive the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status, so it also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// moto in server mode, one per test process, started on first use and stopped at exit.
class MotoServer {
 public:
  static constexpr const char* kKeyId = "test-key-id";
  static constexpr const char* kSecret = "test-secret-value";
  static constexpr const char* kRegion = "us-east-1";

  static MotoServer& shared() {
    // Built by the first call, even when several threads make it at once. If the constructor
    // throws, the next call tries again.
    static MotoServer server;
    return server;
  }

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Creates the bucket (when missing) and puts the objects, key → bytes.
  void put_objects(const std::string& bucket, const std::map<std::string, std::string>& objects) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("qv_moto_seed_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream list(dir / "list.txt");
    // Keys may hold slashes, so the contents go to files named 0, 1, 2 and the list maps them: key
    // "a/b" becomes the line "a/b", a tab, then the path of file 0. The script splits at the tab,
    // so a key must contain neither a tab nor a newline.
    int n = 0;
    for (const auto& [key, bytes] : objects) {
      fs::path file = dir / std::to_string(n++);
      std::ofstream(file, std::ios::binary) << bytes;
      list << key << '\t' << file.string() << '\n';
    }
    // Closing flushes the list to disk before the child reads it. The other files are temporaries,
    // flushed at the end of their statements.
    list.close();
    std::string script =
        "import os, sys, boto3\n"
        "os.environ['NO_PROXY'] = '*'\n"
        "for k in ('HTTP_PROXY','HTTPS_PROXY','http_proxy','https_proxy','ALL_PROXY'):\n"
        "    os.environ.pop(k, None)\n"
        "s3 = boto3.client('s3', endpoint_url=sys.argv[1], aws_access_key_id='seed',\n"
        "                  aws_secret_access_key='seed', region_name='us-east-1')\n"
        "b = sys.argv[2]\n"
        "if b not in [x['Name'] for x in s3.list_buckets()['Buckets']]:\n"
        "    s3.create_bucket(Bucket=b)\n"
        "for line in open(sys.argv[3], encoding='utf-8'):\n"
        "    key, path = line.rstrip('\\n').split('\\t')\n"
        "    s3.put_object(Bucket=b, Key=key, Body=open(path, 'rb').read())\n";
    std::ofstream(dir / "seed.py") << script;
    int rc = run_program(
        {"python3", (dir / "seed.py").string(), endpoint(), bucket, (dir / "list.txt").string()});
    // Removed before the status is looked at, so a failed seeding leaves no files behind either.
    fs::remove_all(dir);
    if (rc != 0) throw std::runtime_error("seeding moto failed");
  }

  // After SIGTERM the child is waited for, so no zombie is left and moto has exited when this
  // returns.
  ~MotoServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }

 private:
  MotoServer() {
    port_ = free_port();
    std::string port = std::to_string(port_);
    std::vector<std::string> argv = {"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p", port};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start moto");
    // 300 tries 100 ms apart allow about 30 seconds. Returning only once the port accepts
    // connections lets callers of shared() send requests at once.
    for (int i = 0; i < 300; ++i) {
      if (port_open(port_)) return;
      int status;
      // With WNOHANG the call gives 0 while the child runs and its pid once it has exited, so an
      // early death is reported at once instead of after the full wait.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("moto exited at start (is moto[server] installed?)");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("moto did not start listening");
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// A scripted HTTP/1.1 server: one answer per request, then the connection is closed.
class FakeHttpServer {
 public:
  struct Request {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names in lower case
    // What had arrived when the header block ended, so it may include the start of a body.
    std::string raw;
  };
  struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    // Whole lines such as "ETag: x", without the line ending; serve() adds that, and writes
    // Content-Length and Connection itself.
    std::vector<std::string> headers;
    bool stall = false;                    // answer only after stall_for (or never)
    std::chrono::milliseconds stall_for = std::chrono::milliseconds::max();
    // With a body of 10 bytes and send_only 4, the client is told 10, gets 4 and sees the
    // connection end.
    size_t send_only = std::string::npos;  // announce the whole body, send this much, hang up
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_fd_, 64);
    // Started after listen(), so clients can connect as soon as the constructor returns, and in
    // the body because the loop uses members declared after acceptor_.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // Teardown wakes each kind of waiter: shutdown ends a blocked recv, the condition variable ends
  // a stall, and shutting the listening socket ends accept. The joins happen outside the lock,
  // because workers take mu_ to finish.
  ~FakeHttpServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Joined first: after this nothing appends to workers_, so the loop below can walk it without
    // the lock.
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      // A connection accepted after stopping_ was set missed the destructor's round of shutdowns,
      // so it is closed here and gets no worker.
      if (stopping_) {
        ::close(fd);
        return;
      }
      conn_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static void send_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      // send may take just a part, hence the loop. MSG_NOSIGNAL turns a client that hung up into
      // an error return instead of a SIGPIPE that would kill the test process.
      ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void serve(int fd) {
    std::string raw;
    char buf[4096];
    while (raw.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    Request req;
    req.raw = raw;
    size_t eol = raw.find("\r\n");
    std::string first = raw.substr(0, eol);
    // For "GET /b/k HTTP/1.1" the spaces are at 3 and 8, giving method "GET" and target "/b/k".
    // Without two spaces both stay empty.
    size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    size_t pos = eol == std::string::npos ? raw.size() : eol + 2;
    while (pos < raw.size()) {
      size_t e = raw.find("\r\n", pos);
      if (e == std::string::npos || e == pos) break;
      std::string line = raw.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // The unsigned char cast matters because tolower is undefined for negative values.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        req.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = e + 2;
    }
    Reply reply;
    {
      // Recorded before the handler runs, so a stalled request already shows in requests(). The
      // handler is called without the lock and may run on several workers at once.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    reply = handler_(req);
    bool answer = true;
    if (reply.stall) {
      std::unique_lock lock(mu_);
      // The endless stall needs its own wait: adding milliseconds::max() to the current time, as
      // wait_for does, would overflow.
      if (reply.stall_for == std::chrono::milliseconds::max()) {
        cv_.wait(lock, [this] { return stopping_; });
        answer = false;
      } else {
        // The wait returns true when teardown began, which cancels the answer, and false when the
        // time ran out, which sends it.
        answer = !cv_.wait_for(lock, reply.stall_for, [this] { return stopping_; });
      }
    }
    if (answer) {
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      for (const auto& h : reply.headers) head += h + "\r\n";
      head += "Connection: close\r\n\r\n";
      send_all(fd, head);
      send_all(fd, reply.send_only == std::string::npos ? reply.body
                                                        : reply.body.substr(0, reply.send_only));
    }
    ::shutdown(fd, SHUT_RDWR);
    // Held until the function ends, so that forgetting the descriptor and closing it are one step.
    // Otherwise the destructor could shut down a number already reused.
    std::lock_guard lock(mu_);
    std::erase(conn_fds_, fd);
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Guards stopping_, conn_fds_, requests_ and, while the acceptor runs, workers_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> conn_fds_;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
};

}  // namespace qv::testing
