/*
 * Runs a Python SMTP server as a child process: the constructor forks it and reads the chosen port
 * from the first line it prints, and the destructor shuts it down. The parent keeps the write end
 * of the child's stdin, and closing it is the stop signal. Messages filters what Events parses
 * afresh from the log file, so nothing is cached between calls. SinkCert is separate and owns a
 * temporary directory with a certificate and its key.
 */
#pragma once
// A loopback SMTP server for tests: testdata/notify/smtp_sink.py (python3-aiosmtpd) in a child
// process, its events read back from its log.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "http/acme/x509.h"
#include "testing/testdata.h"

namespace velmora::notify::testing {

// A self-signed certificate for the loopback names, its key, and files holding both.
struct SinkCert {
  SinkCert() {
    const std::vector<std::string> names{"localhost", "127.0.0.1", "127.0.0.2"};
    auto key = http::acme::Key::Generate();
    PEM = http::acme::SelfSigned(key, names, 2, {}, true);
    CertFile = dir + "/cert.pem";
    KeyFile = dir + "/key.pem";
    // Each temporary stream is flushed and closed at the end of its statement, so both files are
    // complete when the constructor returns.
    std::ofstream(CertFile) << PEM;
    std::ofstream(KeyFile) << key.PEM();
  }
  // The files go first because rmdir removes only an empty directory.
  ~SinkCert() {
    std::remove(CertFile.c_str());
    std::remove(KeyFile.c_str());
    ::rmdir(dir.c_str());
  }
  // Member initializers run before the constructor body, so the directory exists by the time the
  // files are opened. Mode 0700 keeps the private key from other users.
  std::string dir = [] {
    std::string d = "/tmp/velmora-sink-cert-" + NewUUIDv7();
    ::mkdir(d.c_str(), 0700);
    return d;
  }();
  std::string PEM, CertFile, KeyFile;
};

class SMTPSink {
 public:
  explicit SMTPSink(std::vector<std::string> args, std::string host = "127.0.0.1") : host_(std::move(host)) {
    log_ = "/tmp/velmora-sink-" + NewUUIDv7() + ".jsonl";
    std::vector<std::string> argv{"/usr/bin/python3", VELMORA_TESTDATA "/notify/smtp_sink.py", "--host", host_,
                                  "--log", log_};
    argv.insert(argv.end(), args.begin(), args.end());
    int in[2], out[2];
    // Returning here leaves Port at 0 and both pid_ and stdin_ at -1, so the destructor has no
    // pipe to close and no child to wait for.
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // The pointers refer to the strings in argv, which must stay unchanged until execv; execv
      // also needs the closing null.
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // Blocks until the child prints a line or exits. The parent's copy of the write end is closed
    // by now, so a dead child ends the loop and Port becomes 0.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    Port = line.empty() ? 0 : std::stoi(line);
  }
  ~SMTPSink() {
    // Must come before waitpid, which has no timeout: the child is expected to exit when its stdin
    // ends.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // Read only after the child has exited, so files named by its last events are removed too; the
    // log itself goes last.
    std::vector<nlohmann::json> all = Events();
    for (const auto& e : all) {
      if (e.contains("file")) std::remove(e["file"].get<std::string>().c_str());
    }
    std::remove(log_.c_str());
  }
  SMTPSink(const SMTPSink&) = delete;
  SMTPSink& operator=(const SMTPSink&) = delete;

  std::string URL(std::string_view scheme = "smtp", std::string_view userinfo = "", std::string_view query = "") const {
    std::string u = std::string(scheme) + "://";
    if (!userinfo.empty()) u += std::string(userinfo) + "@";
    u += host_ + ":" + std::to_string(Port);
    if (!query.empty()) u += "?" + std::string(query);
    return u;
  }

  // A log that can't be opened gives an empty list; a line that isn't valid JSON makes parse
  // throw.
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  std::vector<nlohmann::json> Messages() const {
    std::vector<nlohmann::json> out;
    for (auto& e : Events()) {
      if (e["event"] == "message") out.push_back(e);
    }
    return out;
  }

  int Port = 0;

 private:
  std::string host_;
  std::string log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace velmora::notify::testing
