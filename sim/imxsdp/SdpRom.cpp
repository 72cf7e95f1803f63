#include "sim/imxsdp/SdpRom.h"

#include <chrono>

#include <algorithm>
#include <cstdio>

#include "recovery/imx/SdpPacket.h"
#include "recovery/imx/SdpProtocol.h"

namespace imxsim {

namespace {

void PutLE32(std::vector<uint8_t>& v, uint32_t w) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

}  // namespace

SdpRom::SdpRom(const Config& config) : config_(config) {}

std::vector<Answer> SdpRom::TakeAnswers() {
  std::vector<Answer> a;
  a.swap(answers_);
  return a;
}

std::vector<std::string> SdpRom::TakeEvents() {
  std::vector<std::string> e;
  e.swap(events_);
  return e;
}

void SdpRom::Answer32(uint32_t word) {
  Answer a{config_.hab, {}};
  PutLE32(a.response, word);
  answers_.push_back(a);
}

void SdpRom::Command(const uint8_t* bytes, size_t size) {
  sdp::Command c;
  if (jumped_ || !sdp::ParseCommand(bytes, size, &c)) return;
  if (config_.faults.silent) return;
  switch (c.type) {
    case sdp::kErrorStatus:
      ++statusQueries_;
      if (config_.faults.ignoreStatus > 0) {
        --config_.faults.ignoreStatus;
        return;
      }
      Answer32(sdp::kStatusOk);
      return;
    case sdp::kReadRegister: {
      Answer a{config_.hab, {}};
      for (uint32_t off = 0; off < std::max<uint32_t>(c.count, 4); off += 4) {
        const uint32_t reg = c.address + off;
        uint32_t v = 0;
        if (reg == sdp::kFingerprintLow) v = config_.fingerprintLow;
        if (reg == sdp::kFingerprintHigh) v = config_.fingerprintHigh;
        PutLE32(a.response, v);
      }
      answers_.push_back(a);
      return;
    }
    case sdp::kWriteFile:
      loadAddress_ = c.address;
      dataLeft_ = c.count;
      loading_.clear();
      chattered_ = false;
      if (c.count == 0) Answer32(sdp::kWriteComplete);
      return;
    case sdp::kJumpAddress: {
      bool inImage = false;
      for (const auto& [base, image] : images_) {
        inImage |= c.address >= base && c.address - base < image.size();
      }
      if (!inImage) {
        Answer32(0x33333333);  // no image there: stays in the ROM
        return;
      }
      answers_.push_back({config_.hab, {}});
      jumped_ = c.address;
      events_.push_back("jump " + Hex(c.address));
      return;
    }
    default:
      return;
  }
}

void SdpRom::Data(const uint8_t* bytes, size_t size) {
  if (dataLeft_ == 0 || jumped_) return;
  const size_t take = std::min<size_t>(size, dataLeft_);
  loading_.insert(loading_.end(), bytes, bytes + take);
  dataLeft_ -= static_cast<uint32_t>(take);
  if (config_.faults.chatter && !chattered_) {
    chattered_ = true;
    Answer32(0xDEADBEEF);
  }
  if (dataLeft_ == 0) {
    images_[loadAddress_] = loading_;
    events_.push_back("write " + Hex(loadAddress_) + " " + std::to_string(loading_.size()));
    if (!config_.faults.silent) Answer32(config_.faults.failComplete ? 0x12345678 : sdp::kWriteComplete);
  }
}

SerialSdp::SerialSdp(SdpRom& rom, std::function<uint64_t()> clock) : rom_(rom), clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] {
      return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count());
    };
  }
}

void SerialSdp::Feed(uint8_t byte) {
  const uint64_t now = clock_();
  if (!command_.empty() && now - lastByte_ >= kCommandPauseMs) command_.clear();
  lastByte_ = now;
  if (rom_.DataExpected() > 0) {
    rom_.Data(&byte, 1);
  } else {
    command_.push_back(byte);
    if (command_.size() == sdp::kCommandSize) {
      rom_.Command(command_.data(), command_.size());
      command_.clear();
    }
  }
  for (const Answer& a : rom_.TakeAnswers()) {
    for (int i = 0; i < 4; ++i) out_ += static_cast<char>(a.hab >> (8 * i));
    out_.append(a.response.begin(), a.response.end());
  }
}

std::string SerialSdp::TakeOutput() {
  std::string o;
  o.swap(out_);
  return o;
}

bool HidSdp::Write(const uint8_t* report, size_t size) {
  if (size == 0) return false;
  if (report[0] == sdp::kReportCommand) {
    if (size != sdp::kCommandPacketSize) return false;
    rom_.Command(report + 1, size - 1);
  } else if (report[0] == sdp::kReportData) {
    if (size > sdp::kDataChunk + 1) return false;
    rom_.Data(report + 1, size - 1);
  } else {
    return false;
  }
  Collect();
  return true;
}

void HidSdp::Collect() {
  for (const Answer& a : rom_.TakeAnswers()) {
    std::vector<uint8_t> hab = {sdp::kReportHabMode};
    PutLE32(hab, a.hab);
    pending_.push_back(hab);
    if (!a.response.empty()) {
      std::vector<uint8_t> r(sdp::kHidReportBuffer, 0);
      r[0] = sdp::kReportResponse;
      std::copy(a.response.begin(), a.response.begin() + static_cast<long>(std::min<size_t>(a.response.size(), 64)),
                r.begin() + 1);
      pending_.push_back(r);
    }
  }
}

std::optional<std::vector<uint8_t>> HidSdp::Read() {
  if (pending_.empty()) return std::nullopt;
  auto r = pending_.front();
  pending_.pop_front();
  return r;
}

}  // namespace imxsim
