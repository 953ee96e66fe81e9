#!/bin/bash
# An IKEv2 EAP-TLS exchange on loopback whose client key an SSH agent holds,
# as strongSwan's NetworkManager plugin would carry it with "cert-source"
# "agent": charon-cmd (the same charon and agent plugin as charon-nm) takes
# the certificate from its file and the key from the agent's socket (the
# agent's first key: give it an agent that holds the certificate's alone); a
# charon-systemd responder driven by swanctl asks for EAP-TLS and trusts
# the client's root. Run inside a network namespace of its own (unshare -n),
# so that charon's ports and IPsec state stay off the machine's.
#
#   eaptls_agent.sh DIR AGENT_SOCKET CLIENT_CERT CLIENT_ROOT
#
# Exits 0 once both ends have established the IKE_SA, 1 when they have
# not within 15 seconds; the two charons' logs are DIR/responder.log
# and DIR/initiator.log. Both charons are stopped before it returns.
set -u
dir=$1 agent=$2 cert=$3 root=$4
cd "$dir" || exit 2
ip link set lo up || exit 2
mkdir -p sw/x509 sw/x509ca sw/private
# The gateway's own root and certificate, and the client's root it trusts.
openssl req -x509 -newkey rsa:2048 -nodes -keyout gwroot.key -subj /CN=Gateway-Root -days 2 \
  -out gwroot.crt 2>/dev/null || exit 2
openssl req -newkey rsa:2048 -nodes -keyout sw/private/gw.key -subj /CN=gw.test \
  -out gw.csr 2>/dev/null || exit 2
printf 'subjectAltName=DNS:gw.test\n' >gw.ext
openssl x509 -req -in gw.csr -CA gwroot.crt -CAkey gwroot.key -set_serial 2 -days 2 \
  -extfile gw.ext -out sw/x509/gw.crt 2>/dev/null || exit 2
cp "$root" sw/x509ca/client-root.crt
id=$(openssl x509 -noout -subject -nameopt RFC2253 -in "$cert" | sed 's/^subject=//')

plugins="random nonce openssl pem pkcs1 pkcs8 x509 revocation constraints pubkey kernel-netlink \
socket-default kdf hmac sha2 sha1 gcm aes eap-tls eap-identity"
cat >responder.conf <<END
charon-systemd {
  load_modular = no
  load = $plugins vici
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
      id = gw.test }
    remote { auth = eap-tls
      eap_id = %any }
    children { net { local_ts = 10.1.0.0/16
      esp_proposals = aes256gcm16-ecp384 } }
  }
}
pools { clients { addrs = 10.3.0.0/24 } }
END
cat >initiator.conf <<END
charon-cmd {
  port = 15600
  port_nat_t = 15601
  load_modular = no
  load = $plugins sshkey agent
  filelog { initiator { path = $dir/initiator.log
    flush_line = yes
    default = 1
    tls = 2 } }
}
END

STRONGSWAN_CONF="$dir/responder.conf" charon-systemd >responder.out 2>&1 &
responder=$!
initiator=
stop() {
  [ -n "$initiator" ] && kill "$initiator" 2>/dev/null && wait "$initiator"
  kill "$responder" 2>/dev/null && wait "$responder"
}
trap stop EXIT
for _ in $(seq 50); do [ -S responder.vici ] && break; sleep 0.1; done
SWANCTL_DIR="$dir/sw" STRONGSWAN_CONF="$dir/responder.conf" \
  swanctl --load-all --uri "unix://$dir/responder.vici" >swanctl.out 2>&1 || exit 2

STRONGSWAN_CONF="$dir/initiator.conf" charon-cmd --host 127.0.0.1 --identity "$id" \
  --remote-identity gw.test --cert gwroot.crt --cert "$cert" --agent="$agent" \
  --profile ikev2-eap --ike-proposal aes256gcm16-prfsha384-ecp384 \
  --esp-proposal aes256gcm16-ecp384 >initiator.out 2>&1 &
initiator=$!
# The kernel may have no ESP: the CHILD_SA may fail while the IKE_SA, which
# carries the EAP-TLS authentication, stays; charon-cmd ends then.
for _ in $(seq 150); do
  grep -q "IKE_SA cmd\[1\] established" initiator.log && break
  kill -0 "$initiator" 2>/dev/null || break
  sleep 0.1
done
grep -q "IKE_SA cmd\[1\] established" initiator.log &&
  grep -q "IKE_SA rw\[1\] established" responder.log
