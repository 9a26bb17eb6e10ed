// A scripted stand-in for the system tools: fixed answers by command line, and a model of the
// services' bypass lists that the list queries read and write, with a log of every call.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/macnetwork/macnetwork.h"

namespace tovik::macnetwork {

class FakeTools {
 public:
  // The output of one command line ("/usr/sbin/scutil --proxy"); the input, when given, is part of
  // the command line after a "<" up to its first line feed ("/usr/sbin/scutil < show KEY").
  void Answer(const std::string& line, std::string output) { answers_[line] = std::move(output); }
  void Fail(const std::string& line) { failures_.push_back(line); }

  // The bypass lists of the services, for the list queries without a fixed answer.
  std::map<std::string, std::vector<std::string>> lists;
  // Called before every bypass list read with the number of list reads so far (from 1).
  std::function<void(int read)> before_read;
  // Replaces the result of a list write.
  std::function<base::Status()> write_result;
  std::vector<std::string> log;

  ToolRunner Runner() {
    return [this](const base::Context&, const ToolRun& run) { return Handle(run); };
  }

 private:
  base::Result<std::string> Handle(const ToolRun& run);
  base::Result<std::string> ReadList(const std::string& service);

  std::map<std::string, std::string> answers_;
  std::vector<std::string> failures_;
  int reads_ = 0;
};

}  // namespace tovik::macnetwork
