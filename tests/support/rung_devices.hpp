// Devices of the stand-in service for the file-transfer rungs: each linked to an account with
// a Noise key of its own, and transfers between two of them offered and accepted, so the
// service relays their candidates, helper tickets and chunks.
#pragma once

#include <sodium.h>

#include <functional>
#include <string>
#include <thread>

#include "account/client.hpp"
#include "base/base64.hpp"
#include "filesend/noise.hpp"
#include "filesend/transport.hpp"
#include "support/account_standin.hpp"

namespace tolvarine_test {

struct RungDevice {
  std::string email;
  std::string token;
  std::string id;
  tolvarine_core::filesend::noise::PublicKey secret{};
  tolvarine_core::filesend::noise::PublicKey pub{};
};

// A new device on `email`'s account (the account is made when `make_account`).
inline RungDevice link_rung_device(AccountStandin& svc, const tolvarine_core::account::ApiClient& c,
                                   const std::string& email, bool make_account) {
  RungDevice d;
  d.email = email;
  randombytes_buf(d.secret.data(), d.secret.size());
  (void)crypto_scalarmult_base(d.pub.data(), d.secret.data());
  if (make_account) svc.add_verified_account(email, "a password");
  auto login = c.login(email, "a password");
  if (!login) return d;
  auto code = c.link_start(login->token.view());
  if (!code) return d;
  auto linked = c.link_claim(*code, email, "linux", tolvarine_core::base::base64_encode(d.pub));
  if (!linked) return d;
  d.token = std::string(linked->device_token.view());
  d.id = linked->device_id;
  return d;
}

// A fresh 32-character transfer id offered by `from` to `to` and accepted by `to`; empty when
// the service refused either step.
inline std::string accepted_transfer(const tolvarine_core::account::ApiClient& c,
                                     const RungDevice& from, const RungDevice& to) {
  std::array<std::uint8_t, 16> raw{};
  randombytes_buf(raw.data(), raw.size());
  std::string id;
  for (const auto b : raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  const std::vector<tolvarine_core::account::SealedFor> sealed = {{to.id, "c2VhbGVk"}};
  if (!c.offer_send_multi(from.token, to.email, sealed, "c2VhbGVk", 1000, id)) return {};
  if (!c.offer_respond(to.token, id, true)) return {};
  return id;
}

// `count` chunks of `size` bytes, chunk i filled with i, then the sender's end of the transfer.
inline tolvarine_core::Result<void> put_test_chunks(tolvarine_core::filesend::Transport& t,
                                                    int count, std::size_t size) {
  for (int i = 0; i < count; ++i) {
    const std::vector<std::uint8_t> chunk(size, static_cast<std::uint8_t>(i));
    if (auto put = t.put_chunk(static_cast<std::uint64_t>(i), i + 1 == count, chunk); !put) {
      return put;
    }
  }
  return t.finish();
}

// The chunks `put_test_chunks` sends, each checked, then the receiver's end; a chunk not there
// yet is asked for again.
inline tolvarine_core::Result<void> get_test_chunks(tolvarine_core::filesend::Transport& t,
                                                    int count, std::size_t size,
                                                    const std::function<void()>& on_first = {}) {
  using tolvarine_core::filesend::ChunkFetch;
  for (int i = 0; i < count;) {
    auto got = t.get_chunk(static_cast<std::uint64_t>(i));
    if (!got) return tolvarine_core::fail(got.error());
    if (got->kind == ChunkFetch::Kind::NotYet) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (got->kind != ChunkFetch::Kind::Data ||
        got->bytes != std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(i))) {
      return tolvarine_core::fail(tolvarine_core::error::Case::Transport,
                                  "chunk " + std::to_string(i) + " came wrong");
    }
    if (i == 0 && on_first) on_first();
    ++i;
  }
  return t.complete_receive();
}

}  // namespace tolvarine_test
