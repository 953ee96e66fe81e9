#include "crypto/tpm/internal/socket/socket.h"

#include <mutex>

#include "crypto/tpm/tpm2/tcti.h"

namespace klev::tpmsocket {

namespace {

class SocketTransport final : public tpm2::Transport {
 public:
  SocketTransport(std::string config, std::unique_ptr<tpm2::Transport> conn)
      : config_(std::move(config)), conn_(std::move(conn)) {}

  base::Result<tpm2::Bytes> Submit(std::span<const uint8_t> command) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!conn_) {
      KLEV_ASSIGN_OR_RETURN(conn_, tpm2::OpenTCTI(config_));
    }
    auto response = conn_->Submit(command);
    // A broken connection is not reused: the next command dials again.
    if (!response.ok()) conn_.reset();
    return response;
  }

  base::Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    base::Error err;
    if (conn_) err = conn_->Close();
    conn_.reset();
    return err;
  }

 private:
  std::string config_;
  std::mutex mu_;
  std::unique_ptr<tpm2::Transport> conn_;
};

}  // namespace

base::Result<std::shared_ptr<tpm2::Transport>> New(std::string_view device) {
  if (device.empty()) return ErrNotAvailable;
  std::string config = tpm2::TCTIConfig(device);
  if (!tpm2::IsSocketTCTI(config)) return ErrNotAvailable;
  // Dial once to find out whether the TPM is there, but hold no connection:
  // a software TPM serves one at a time, and raw device mode dials too.
  KLEV_ASSIGN_OR_RETURN(std::unique_ptr<tpm2::Transport> conn, tpm2::OpenTCTI(config));
  conn->Close();
  return std::shared_ptr<tpm2::Transport>(
      std::make_shared<SocketTransport>(std::move(config), nullptr));
}

}  // namespace klev::tpmsocket
