// mcp_e2e_server: serves a few test tools over HTTP or stdio.
//
//   mcp_e2e_server [--transport http|stdio] [--host H] [--port P] [--path /mcp]
//                  [--yaml FILE] [--banner] [--after TEXT] [--reserve-stdio]
//
// --reserve-stdio takes standard input and output for the protocol before
// anything else happens, as a stdio program does.
// --after prints TEXT through the program-wide stream once serving has ended
// (it shows that standard output is restored).
// Over HTTP it prints "listening on http://H:PORT/PATH" once bound (port 0
// picks a free port) and serves until SIGTERM or SIGINT, which stop it as
// they stop the system's programs: the calls still running are cancelled,
// and each is answered with an error naming the stop.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"
#include "platform/mcp/server.hpp"
#include "platform/mcp/stdio_transport.hpp"
#include "platform/mcp/stop_signals.hpp"

using platform::mcp::Param;
using platform::mcp::Server;
using platform::mcp::ToolSpec;
using platform::mcp::Type;

namespace {

void register_tools(Server& s) {
  s.tool({"echo", {{"text", Type::Text}}, Type::Text,
          [](const base::Dict& a) { return a.at("text"); }});
  s.tool({"add", {{"a", Type::Real}, {"b", Type::Real, base::Value(0)}}, std::nullopt,
          [](const base::Dict& a) -> base::Value {
            const auto& x = a.at("a");
            const auto& y = a.at("b");
            if (x.is_int() && y.is_int()) return x.as_int() + y.as_int();
            return x.to_real() + y.to_real();
          }});
  s.tool({"fail", {{"message", Type::Text, base::Value("boom")}}, std::nullopt,
          [](const base::Dict& a) -> base::Value { throw base::ValueError(a.at("message").as_text()); }});
  // Writes to fd 1 in every way a tool might; none of it may reach the protocol.
  s.tool({"noisy", {}, Type::Text, [](const base::Dict&) -> base::Value {
            std::printf("printf noise\n");
            std::fflush(stdout);
            std::cout << "cout noise" << std::endl;
            base::print("base noise");
            (void)!::write(1, "raw noise\n", 10);
            (void)!std::system("echo child noise");
            // A child that reads standard input must not swallow requests.
            (void)!std::system("cat > /dev/null");
            return "quiet";
          }});
  s.tool({"describe",
          {{"values", Type::ListReal, base::list({0, 0.0001})},
           {"count", Type::Integer, base::Value(1)},
           {"label", Type::Text, base::Value()},
           {"flags", Type::ListInt, base::list({0, 1})},
           {"options", Type::Dict, base::Value(base::Dict())},
           {"anything", Type::Any, base::Value()},
           {"on", Type::Bool, base::Value(true)}},
          std::nullopt, [](const base::Dict& a) { return base::Value(a).repr(); }});
  // Sleeps, or stops early when the call is cancelled, as an experiment
  // does (CancelledError).
  s.tool({"sleep", {{"seconds", Type::Real, base::Value(0.2)}}, std::nullopt,
          [](const base::Dict& a) -> base::Value {
            const auto wait = std::chrono::duration<double>(a.at("seconds").to_real());
            const base::CancelToken token = platform::mcp::call_cancel_token();
            if (token.wait_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait)))
              token.throw_if_cancelled();
            return "slept";
          }});
  s.tool({"undocumented", {{"x", Type::Integer}}, std::nullopt,
          [](const base::Dict& a) { return a.at("x"); }, "Described by its registration."});
}

}  // namespace

int main(int argc, char** argv) {
  platform::mcp::RunOptions o;
  o.transport = "http";
  o.show_banner = false;
  o.port = 0;
  std::string after;
  std::string yaml = std::string(KORVENDAL_SOURCE_DIR) + "/tests/platform/mcp/fixtures/e2e_tools.yaml";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value after " << arg << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--transport") o.transport = next();
    else if (arg == "--host") o.host = next();
    else if (arg == "--port") o.port = std::stoi(next());
    else if (arg == "--path") o.path = next();
    else if (arg == "--yaml") yaml = next();
    else if (arg == "--banner") o.show_banner = true;
    else if (arg == "--after") after = next();
    else if (arg == "--reserve-stdio") platform::mcp::reserve_stdio();
    else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  try {
    platform::mcp::StopOnSignals stop_on_signals;
    Server server(yaml);
    register_tools(server);
    std::thread announce;
    if (o.transport == "http") {
      announce = std::thread([&] {
        const int port = server.bound_port();
        if (port > 0) base::print("listening on http://" + o.host + ":" + std::to_string(port) + o.path);
      });
    }
    try {
      server.run(o);
    } catch (...) {
      if (announce.joinable()) announce.join();
      throw;
    }
    if (announce.joinable()) announce.join();
    if (!after.empty()) base::print(after);
  } catch (const std::exception& e) {
    std::cerr << "mcp_e2e_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
