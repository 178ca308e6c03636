// What the three candidate HTTP libraries serve in bench/http-libraries: a
// fixed answer of the size of a probe's metrics on GET /probe, 404
// elsewhere, on 127.0.0.1 and a port that the system chooses, written to
// the file named by the only argument. Each server runs until it is ended.
#pragma once

#include <fstream>
#include <string>

namespace vantick::bench {

inline std::string ProbeLikeAnswer() {
  std::string text;
  for (int i = 0; i < 10; ++i) {
    text += "# HELP probe_metric_" + std::to_string(i) + " A metric of about the size a probe answers with\n";
    text += "# TYPE probe_metric_" + std::to_string(i) + " gauge\n";
    text += "probe_metric_" + std::to_string(i) + " 0.000123456\n";
  }
  return text + "probe_success 1\n";
}

inline void WritePort(const char* file, int port) { std::ofstream(file) << port << "\n"; }

}  // namespace vantick::bench
