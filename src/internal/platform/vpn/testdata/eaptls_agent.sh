#!/bin/bash
# An IKEv2 EAP-TLS exchange on loopback whose client key an SSH agent holds,
# made by strongSwan's NetworkManager service itself: charon-nm on a private
# system bus is given a connection of "cert-source" "agent" as
# NetworkManager hands it over (the certificate file in "usercert", the
# agent's socket as the "agent" secret), and a charon-systemd responder
# driven by swanctl asks for EAP-TLS and trusts the client's root. Run
# inside a network namespace of its own (unshare -n), so that the bus,
# charon's ports and IPsec state stay off the machine's.
#
#   eaptls_agent.sh DIR AGENT_SOCKET CLIENT_CERT CLIENT_ROOT [PROFILE]
#
# With PROFILE the connection is a VPN profile as the agent wrote it: its
# vpn.data and vpn.secrets, one "data", "secret" line of KEY and VALUE
# each (tab-separated), AGENT_SOCKET unused; the gateway then serves the
# certificate and key of GATEWAY_CERT and GATEWAY_KEY (issued for
# 127.0.0.1 under the profile's "certificate").
#
# Exits 0 once both ends have established the IKE_SA, 1 when they have
# not within 15 seconds, 2 when the setup failed; the two charons' logs are
# DIR/responder.log and DIR/initiator.log. Everything it starts is stopped
# before it returns.
set -u
dir=$1 agent=$2 cert=$3 root=$4 profile=${5:-}
cd "$dir" || exit 2
ip link set lo up || exit 2
mkdir -p sw/x509 sw/x509ca sw/private
if [ -n "$profile" ]; then
  cp "$GATEWAY_CERT" sw/x509/gw.crt && cp "$GATEWAY_KEY" sw/private/gw.key || exit 2
else
  # The gateway's own root and certificate (for its address, as the
  # profile names it).
  openssl req -x509 -newkey rsa:2048 -nodes -keyout gwroot.key -subj /CN=Gateway-Root -days 2 \
    -out gwroot.crt 2>/dev/null || exit 2
  openssl req -newkey rsa:2048 -nodes -keyout sw/private/gw.key -subj /CN=127.0.0.1 \
    -out gw.csr 2>/dev/null || exit 2
  printf 'subjectAltName=IP:127.0.0.1\n' >gw.ext
  openssl x509 -req -in gw.csr -CA gwroot.crt -CAkey gwroot.key -set_serial 2 -days 2 \
    -extfile gw.ext -out sw/x509/gw.crt 2>/dev/null || exit 2
fi
# The client's root the gateway trusts.
cp "$root" sw/x509ca/client-root.crt

cat >responder.conf <<END
charon-systemd {
  load_modular = no
  load = random nonce openssl pem pkcs1 pkcs8 x509 revocation constraints pubkey kernel-netlink socket-default kdf hmac sha2 sha1 gcm aes eap-tls eap-identity vici
  filelog { responder { path = $dir/responder.log
    flush_line = yes
    default = 1
    tls = 2 } }
  journal { default = -1 }
  plugins { vici { socket = unix://$dir/responder.vici } }
}
END
cat >sw/swanctl.conf <<END
connections {
  rw {
    version = 2
    local_addrs = 127.0.0.1
    proposals = aes256gcm16-prfsha384-ecp384
    pools = clients
    local { auth = pubkey
      certs = gw.crt
      id = 127.0.0.1 }
    remote { auth = eap-tls
      eap_id = %any }
    children { net { local_ts = 10.1.0.0/16
      esp_proposals = aes256gcm16-ecp384 } }
  }
}
pools { clients { addrs = 10.3.0.0/24 } }
END
cat >initiator.conf <<END
charon-nm {
  port = 15600
  port_nat_t = 15601
  filelog { initiator { path = $dir/initiator.log
    flush_line = yes
    default = 1
    tls = 2 } }
}
END
cat >bus.conf <<END
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
END

pids=()
stop() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
}
trap stop EXIT
wait_for() { for _ in $(seq 50); do eval "$1" && return 0; sleep 0.1; done; return 1; }

dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >bus.out 2>&1 &
pids+=($!)
wait_for '[ -S bus.sock ]' || exit 2
bus=(busctl --address="unix:path=$dir/bus.sock")
STRONGSWAN_CONF="$dir/responder.conf" charon-systemd >responder.out 2>&1 &
pids+=($!)
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus.sock" STRONGSWAN_CONF="$dir/initiator.conf" \
  /usr/lib/ipsec/charon-nm >initiator.out 2>&1 &
pids+=($!)
wait_for '[ -S responder.vici ]' || exit 2
SWANCTL_DIR="$dir/sw" STRONGSWAN_CONF="$dir/responder.conf" \
  swanctl --load-all --uri "unix://$dir/responder.vici" >swanctl.out 2>&1 || exit 2
# shellcheck disable=SC2016
wait_for '"${bus[@]}" status org.freedesktop.NetworkManager.strongswan >/dev/null 2>&1' || exit 2

# The connection as NetworkManager passes it to the service: the profile's
# vpn.data and its saved "agent" secret.
if [ -n "$profile" ]; then
  data=() secrets=()
  while IFS=$'\t' read -r kind key value; do
    case $kind in
      data) data+=("$key" "$value") ;;
      secret) secrets+=("$key" "$value") ;;
      *) exit 2 ;;
    esac
  done <"$profile"
else
  data=(address 127.0.0.1 method eap-tls cert-source agent usercert "$cert"
    certificate "$dir/gwroot.crt" virtual yes proposal yes ike aes256gcm16-prfsha384-ecp384
    esp aes256gcm16-ecp384 user laptop)
  secrets=(agent "$agent")
fi
connection=(2
  connection 3 id s vpn-test type s vpn uuid s 0b5f4c6e-1111-4222-8333-944455556666
  vpn 3 service-type s org.freedesktop.NetworkManager.strongswan
  data 'a{ss}' $((${#data[@]} / 2)) "${data[@]}"
  secrets 'a{ss}' $((${#secrets[@]} / 2)) "${secrets[@]}")
plugin=(org.freedesktop.NetworkManager.strongswan /org/freedesktop/NetworkManager/VPN/Plugin
  org.freedesktop.NetworkManager.VPN.Plugin)
# With the agent's socket saved, the service asks for no further secret.
"${bus[@]}" call "${plugin[@]}" NeedSecrets 'a{sa{sv}}' "${connection[@]}" >needsecrets.out 2>&1 ||
  exit 2
grep -qx 's ""' needsecrets.out || exit 2
"${bus[@]}" call "${plugin[@]}" Connect 'a{sa{sv}}' "${connection[@]}" >connect.out 2>&1 || exit 1

# The kernel may have no ESP: the CHILD_SA may fail while the IKE_SA, which
# carries the EAP-TLS authentication, stays.
for _ in $(seq 150); do
  grep -q "IKE_SA [^ ]*\[1\] established" initiator.log 2>/dev/null && break
  grep -q "EAP authentication failed\|EAP method EAP_TLS failed" initiator.log \
    2>/dev/null && break
  sleep 0.1
done
grep -q "IKE_SA [^ ]*\[1\] established" initiator.log &&
  grep -q "IKE_SA rw\[1\] established" responder.log
