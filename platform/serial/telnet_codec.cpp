// The telnet codec: libtelnet does the escaping and the option state; this
// file routes its events and keeps the CR NUL rule.
#include "platform/serial/telnet_codec.h"

#include <libtelnet.h>

namespace platform::net {

struct TelnetCodec::State {
  telnet_t* t = nullptr;
  bool com_port = false;
  bool serial_line = false;
  // Where the events of the call in progress go.
  std::string* data = nullptr;
  std::string* send = nullptr;
  std::vector<TelnetSub>* subs = nullptr;
  bool us[256] = {};    // options in force on our side
  bool them[256] = {};  // options in force on the remote's side
  bool com_port_refused = false;
  // libtelnet reports no event when the remote refuses an option we asked
  // for: the refusal of the COM port option is read off the wire here.
  int scan = 0;  // 0 data, 1 after IAC, 2 after IAC DONT
  bool after_cr = false;  // the last data byte was a CR outside binary
};

namespace {

const telnet_telopt_t kModemOptions[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};

const telnet_telopt_t kComPortOptions[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
    {kTelnetOptComPort, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

// Data from the network, with "CR NUL" read as a lone CR while the remote
// does not send binary. The state crosses calls: the NUL may come in the
// next read.
void take_data(TelnetCodec::State* s, const char* p, size_t n) {
  if (s->data == nullptr) return;
  for (size_t i = 0; i < n; ++i) {
    char c = p[i];
    if (s->after_cr) {
      s->after_cr = false;
      if (c == 0) continue;
    }
    *s->data += c;
    if (c == '\r' && !s->them[kTelnetOptBinary] && !s->serial_line) s->after_cr = true;
  }
}

void on_event(telnet_t*, telnet_event_t* ev, void* user) {
  auto* s = static_cast<TelnetCodec::State*>(user);
  switch (ev->type) {
    case TELNET_EV_DATA:
      take_data(s, ev->data.buffer, ev->data.size);
      break;
    case TELNET_EV_SEND:
      if (s->send != nullptr) s->send->append(ev->data.buffer, ev->data.size);
      break;
    case TELNET_EV_DO:
      s->us[ev->neg.telopt] = true;
      break;
    case TELNET_EV_DONT:
      s->us[ev->neg.telopt] = false;
      break;
    case TELNET_EV_WILL:
      s->them[ev->neg.telopt] = true;
      break;
    case TELNET_EV_WONT:
      s->them[ev->neg.telopt] = false;
      break;
    case TELNET_EV_SUBNEGOTIATION:
      if (s->subs != nullptr) s->subs->push_back(TelnetSub{ev->sub.telopt, std::string(ev->sub.buffer, ev->sub.size)});
      break;
    default:
      break;  // IAC commands (NOP, GA, ...) and warnings carry nothing for the line
  }
}

// Points the event sinks at the caller's buffers for one call.
struct Sinks {
  Sinks(TelnetCodec::State* s, std::string* data, std::string* send, std::vector<TelnetSub>* subs) : s(s) {
    s->data = data;
    s->send = send;
    s->subs = subs;
  }
  ~Sinks() {
    s->data = nullptr;
    s->send = nullptr;
    s->subs = nullptr;
  }
  TelnetCodec::State* s;
};

}  // namespace

TelnetCodec::TelnetCodec(bool com_port, bool serial_line) : s_(std::make_unique<State>()) {
  s_->com_port = com_port;
  s_->serial_line = serial_line;
  s_->t = telnet_init(com_port ? kComPortOptions : kModemOptions, on_event, 0, s_.get());
}

TelnetCodec::~TelnetCodec() {
  if (s_ && s_->t != nullptr) telnet_free(s_->t);
}

TelnetCodec::TelnetCodec(TelnetCodec&&) noexcept = default;

TelnetCodec& TelnetCodec::operator=(TelnetCodec&& other) noexcept {
  if (this != &other) {
    if (s_ && s_->t != nullptr) telnet_free(s_->t);
    s_ = std::move(other.s_);
  }
  return *this;
}

std::string TelnetCodec::start() {
  std::string out;
  if (s_->t == nullptr) return out;
  Sinks sinks(s_.get(), nullptr, &out, nullptr);
  for (unsigned char opt : {kTelnetOptBinary, kTelnetOptSga}) {
    telnet_negotiate(s_->t, TELNET_WILL, opt);
    telnet_negotiate(s_->t, TELNET_DO, opt);
  }
  if (s_->com_port) telnet_negotiate(s_->t, TELNET_WILL, kTelnetOptComPort);
  return out;
}

void TelnetCodec::decode(const uint8_t* in, size_t n, std::string* data, std::string* reply,
                         std::vector<TelnetSub>* subs) {
  if (s_->t == nullptr || n == 0) return;
  Sinks sinks(s_.get(), data, reply, subs);
  telnet_recv(s_->t, reinterpret_cast<const char*>(in), n);
  if (!s_->com_port) return;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = in[i];
    if (s_->scan == 2) {
      if (b == kTelnetOptComPort && !s_->us[kTelnetOptComPort]) s_->com_port_refused = true;
      s_->scan = 0;
    } else if (s_->scan == 1) {
      s_->scan = b == TELNET_DONT ? 2 : 0;  // IAC IAC is a data byte
    } else if (b == TELNET_IAC) {
      s_->scan = 1;
    }
  }
}

void TelnetCodec::encode(const uint8_t* in, size_t n, std::string* out) const {
  if (s_->t == nullptr || n == 0) return;
  Sinks sinks(s_.get(), nullptr, out, nullptr);
  if (s_->us[kTelnetOptBinary] || s_->serial_line) {
    telnet_send(s_->t, reinterpret_cast<const char*>(in), n);
    return;
  }
  // Outside binary mode a lone CR goes out as CR NUL. (A CR that ends one
  // write and an LF that starts the next arrive as CR NUL LF, which
  // servers read as the same line end.)
  static const char kNul = 0;
  size_t from = 0;
  for (size_t i = 0; i < n; ++i) {
    if (in[i] != '\r' || (i + 1 < n && in[i + 1] == '\n')) continue;
    telnet_send(s_->t, reinterpret_cast<const char*>(in + from), i + 1 - from);
    telnet_send(s_->t, &kNul, 1);
    from = i + 1;
  }
  if (from < n) telnet_send(s_->t, reinterpret_cast<const char*>(in + from), n - from);
}

void TelnetCodec::subnegotiation(uint8_t option, const std::string& data, std::string* out) const {
  if (s_->t == nullptr) return;
  Sinks sinks(s_.get(), nullptr, out, nullptr);
  telnet_subnegotiation(s_->t, option, data.data(), data.size());
}

bool TelnetCodec::binary_in() const { return s_->them[kTelnetOptBinary]; }
bool TelnetCodec::binary_out() const { return s_->us[kTelnetOptBinary]; }
bool TelnetCodec::com_port_agreed() const { return s_->us[kTelnetOptComPort]; }
bool TelnetCodec::com_port_refused() const { return s_->com_port_refused; }

}  // namespace platform::net
