// Telnet codec of the virtual modem's TCP targets.
#include "platform/vmodem_telnet.h"

namespace platform::vmodem {

std::string Telnet::start() {
  std::string out;
  for (uint8_t opt : {kTelnetOptBinary, kTelnetOptSga}) {
    out += char(kTelnetIac);
    out += char(kTelnetWill);
    out += char(opt);
    asked_us_[opt] = true;
    out += char(kTelnetIac);
    out += char(kTelnetDo);
    out += char(opt);
    asked_them_[opt] = true;
  }
  return out;
}

void Telnet::negotiate(uint8_t verb, uint8_t opt, std::string* reply) {
  auto send = [reply](uint8_t v, uint8_t o) {
    *reply += char(kTelnetIac);
    *reply += char(v);
    *reply += char(o);
  };
  switch (verb) {
    case kTelnetDo:  // the remote wants us to enable opt
      if (want_us(opt)) {
        if (!us_[opt]) {
          us_[opt] = true;
          if (!asked_us_[opt]) send(kTelnetWill, opt);
        }
      } else {
        send(kTelnetWont, opt);
      }
      asked_us_[opt] = false;
      break;
    case kTelnetDont:
      if (us_[opt] || asked_us_[opt]) {
        bool answer = us_[opt] && !asked_us_[opt];
        us_[opt] = false;
        if (answer) send(kTelnetWont, opt);
      }
      asked_us_[opt] = false;
      break;
    case kTelnetWill:  // the remote offers to enable opt on its side
      if (want_them(opt)) {
        if (!them_[opt]) {
          them_[opt] = true;
          if (!asked_them_[opt]) send(kTelnetDo, opt);
        }
      } else {
        send(kTelnetDont, opt);
      }
      asked_them_[opt] = false;
      break;
    case kTelnetWont:
      if (them_[opt] || asked_them_[opt]) {
        bool answer = them_[opt] && !asked_them_[opt];
        them_[opt] = false;
        if (answer) send(kTelnetDont, opt);
      }
      asked_them_[opt] = false;
      break;
    default:
      break;
  }
}

void Telnet::decode(const uint8_t* in, size_t n, std::string* data, std::string* reply) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = in[i];
    switch (in_) {
      case In::kData:
        if (b == kTelnetIac) {
          in_ = In::kIac;
        } else {
          *data += char(b);
          if (b == '\r' && !them_[kTelnetOptBinary]) in_ = In::kCr;
        }
        break;
      case In::kCr:
        // "CR NUL" is a lone CR; "CR LF" keeps its LF.
        in_ = In::kData;
        if (b == 0) break;
        --i;
        break;
      case In::kIac:
        if (b == kTelnetIac) {
          *data += char(b);
          in_ = In::kData;
        } else if (b >= kTelnetWill && b <= kTelnetDont) {
          verb_ = b;
          in_ = In::kOption;
        } else if (b == kTelnetSb) {
          in_ = In::kSb;
        } else {
          in_ = In::kData;  // NOP, GA, AYT, ... carry nothing for the line
        }
        break;
      case In::kOption:
        negotiate(verb_, b, reply);
        in_ = In::kData;
        break;
      case In::kSb:
        if (b == kTelnetIac) in_ = In::kSbIac;
        break;
      case In::kSbIac:
        in_ = (b == kTelnetSe) ? In::kData : In::kSb;
        break;
    }
  }
}

void Telnet::encode(const uint8_t* in, size_t n, std::string* out) const {
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = in[i];
    *out += char(b);
    if (b == kTelnetIac) {
      *out += char(kTelnetIac);
    } else if (b == '\r' && !us_[kTelnetOptBinary] && !(i + 1 < n && in[i + 1] == '\n')) {
      // Outside binary mode a lone CR goes out as CR NUL. (A CR that ends
      // one write and an LF that starts the next arrive as CR NUL LF,
      // which servers read as the same line end.)
      *out += char(0);
    }
  }
}

}  // namespace platform::vmodem
