#include "tools/torvane_mail/execute_file.h"

#include <algorithm>
#include <sstream>

#include "tools/torvane_mail/envelope.h"

namespace torvane::mail {

namespace {

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

bool plain_spool_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name != "." && name != ".." && name[0] != '~' && name[0] != '-';
}

}  // namespace

ExecuteFile parse_execute_file(const std::string& text) {
  ExecuteFile job;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 2 || line[1] != ' ') continue;
    std::vector<std::string> w = words(line.substr(2));
    switch (line[0]) {
      case 'U':
        if (w.size() > 0) job.user = w[0];
        if (w.size() > 1) job.system = w[1];
        break;
      case 'F':
        if (!w.empty()) job.files.push_back(w[0]);
        break;
      case 'I':
        if (!w.empty()) job.input = w[0];
        break;
      case 'C':
        job.command = w;
        break;
      default:
        break;
    }
  }
  return job;
}

bool acceptable_job(const ExecuteFile& job, std::string* why) {
  if (job.command.empty()) {
    *why = "no command";
    return false;
  }
  if (job.command[0] != "rmail") {
    *why = "command \"" + job.command[0] + "\" refused: only rmail is carried out";
    return false;
  }
  if (job.command.size() < 2) {
    *why = "rmail without a recipient";
    return false;
  }
  for (size_t i = 1; i < job.command.size(); ++i) {
    if (!plain_address(job.command[i])) {
      *why = "bad recipient \"" + job.command[i] + "\"";
      return false;
    }
  }
  if (job.input.empty()) {
    *why = "no input file (I line)";
    return false;
  }
  std::vector<std::string> names = job.files;
  names.push_back(job.input);
  for (const std::string& n : names) {
    if (!plain_spool_name(n)) {
      *why = "file name \"" + n + "\" refused: not a spool file name";
      return false;
    }
  }
  return true;
}

}  // namespace torvane::mail
