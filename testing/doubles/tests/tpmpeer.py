"""A software TPM (swtpm, manufactured with an EK certificate by
swtpm_localca) driven through tpm2-pytss, as an agent's TPM would be: EK,
AK with its creation attestation, credential activation, an attested
application key and its signatures."""
import os
import shutil
import socket
import subprocess
import tempfile
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from tpm2_pytss import ESAPI
from tpm2_pytss.constants import ESYS_TR, TPM2_ALG, TPM2_RH, TPM2_SE, TPM2_ST, TPMA_OBJECT
from tpm2_pytss.types import (TPM2B_ENCRYPTED_SECRET, TPM2B_ID_OBJECT, TPM2B_PUBLIC,
                              TPMT_SIG_SCHEME, TPMT_SYM_DEF, TPMT_TK_HASHCHECK)
from tpm2_pytss.utils import NVReadEK, create_ek_template

SIGN_ATTRS = (TPMA_OBJECT.SIGN_ENCRYPT | TPMA_OBJECT.FIXEDTPM | TPMA_OBJECT.FIXEDPARENT |
              TPMA_OBJECT.SENSITIVEDATAORIGIN | TPMA_OBJECT.USERWITHAUTH)


class SoftwareTPM:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="klev-swtpm-")
        d = self.dir
        os.makedirs(os.path.join(d, "state"))
        os.makedirs(os.path.join(d, "ca"))
        ca = os.path.join(d, "ca")
        self._write("swtpm-localca.conf",
                    "statedir = %s\nsigningkey = %s/signkey.pem\nissuercert = %s/issuercert.pem\n"
                    "certserial = %s/certserial\n" % (ca, ca, ca, ca))
        self._write("swtpm-localca.options", "--platform-manufacturer Kestrilon\n"
                    "--platform-version 2.1\n--platform-model test\n")
        self._write("swtpm_setup.conf", "create_certs_tool = swtpm_localca\n"
                    "create_certs_tool_config = %s/swtpm-localca.conf\n"
                    "create_certs_tool_options = %s/swtpm-localca.options\n"
                    "active_pcr_banks = sha256\n" % (d, d))
        env = dict(os.environ, HOME=d, XDG_CONFIG_HOME=d, TMPDIR=d)
        r = subprocess.run(["swtpm_setup", "--tpm2", "--tpmstate", os.path.join(d, "state"),
                            "--config", os.path.join(d, "swtpm_setup.conf"), "--pcr-banks",
                            "sha256", "--create-ek-cert", "--logfile",
                            os.path.join(d, "setup.log")],
                           env=env, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError("swtpm_setup failed: " + r.stderr + self._read("setup.log"))
        self.sock = os.path.join(d, "sock")
        self._log = open(os.path.join(d, "swtpm.log"), "w")
        self.proc = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--server", "type=unixio,path=" + self.sock,
             "--ctrl", "type=unixio,path=" + self.sock + ".ctrl", "--tpmstate",
             "dir=" + os.path.join(d, "state"), "--flags", "not-need-init,startup-clear"],
            env=env, stdout=self._log, stderr=subprocess.STDOUT)
        for _ in range(500):
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(self.sock)
                break
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("swtpm exited: " + self._read("swtpm.log"))
                time.sleep(0.01)
        # The EK template reader probes NV indices that this TPM lacks.
        os.environ.setdefault("TSS2_LOG", "all+NONE")
        self.ectx = ESAPI("swtpm:path=" + self.sock)
        self.ek_roots = os.path.join(d, "ek-roots.pem")
        with open(self.ek_roots, "w") as f:
            f.write(self._read("ca/swtpm-localca-rootca-cert.pem") + self._read("ca/issuercert.pem"))

    def _write(self, name, text):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)

    def _read(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        try:
            self.ectx.close()
        finally:
            self.proc.terminate()
            self.proc.wait(10)
            self._log.close()
            shutil.rmtree(self.dir, ignore_errors=True)

    def ek(self):
        """(handle, public key, EK certificate DER) of the RSA EK."""
        cert, template = create_ek_template("EK-RSA2048", NVReadEK(self.ectx))
        handle, pub, _, _, _ = self.ectx.create_primary(None, template, ESYS_TR.ENDORSEMENT)
        key = serialization.load_der_public_key(pub.publicArea.to_der())
        return handle, key, cert

    def ecc_ek(self):
        """(handle, public key) of an ECC P-256 EK made from the standard
        low-range template (PolicySecret of the endorsement hierarchy),
        which this TPM holds no certificate for."""
        attrs = (TPMA_OBJECT.FIXEDTPM | TPMA_OBJECT.FIXEDPARENT | TPMA_OBJECT.SENSITIVEDATAORIGIN
                 | TPMA_OBJECT.ADMINWITHPOLICY | TPMA_OBJECT.RESTRICTED | TPMA_OBJECT.DECRYPT)
        policy = bytes.fromhex("837197674484b3f81a90cc8d46a5d724fd52d76e06520b64f2a1da1b331469aa")
        tmpl = TPM2B_PUBLIC.parse("ecc256:aes128cfb", objectAttributes=attrs, authPolicy=policy)
        handle, pub, _, _, _ = self.ectx.create_primary(None, tmpl, ESYS_TR.ENDORSEMENT)
        return handle, serialization.load_der_public_key(pub.publicArea.to_der())

    def ak(self, variant=False):
        """An RSA restricted signing key (RSASSA, SHA-256) with its
        attestation parameters as the attestation CA takes them; a variant
        is another key (primary keys of one template are the same key)."""
        attrs = SIGN_ATTRS | TPMA_OBJECT.RESTRICTED | (TPMA_OBJECT.NODA if variant else 0)
        tmpl = TPM2B_PUBLIC.parse("rsa2048:rsassa-sha256:null", objectAttributes=attrs)
        handle, pub, cdata, chash, ticket = self.ectx.create_primary(None, tmpl, ESYS_TR.OWNER)
        info, sig = self.ectx.certify_creation(handle, handle, b"", chash,
                                               TPMT_SIG_SCHEME(scheme=TPM2_ALG.NULL), ticket)
        params = {"public": pub.publicArea.marshal(),
                  "createData": cdata.creationData.marshal(),
                  "createAttestation": bytes(info), "createSignature": sig.marshal()}
        return handle, params

    def activate(self, ak, ek, credential, secret):
        """The secret that activating the credential yields."""
        blob, _ = TPM2B_ID_OBJECT.unmarshal(credential)
        enc, _ = TPM2B_ENCRYPTED_SECRET.unmarshal(secret)
        session = self.ectx.start_auth_session(ESYS_TR.NONE, ESYS_TR.NONE, TPM2_SE.POLICY,
                                               TPMT_SYM_DEF(algorithm=TPM2_ALG.NULL),
                                               TPM2_ALG.SHA256)
        try:
            self.ectx.policy_secret(ESYS_TR.ENDORSEMENT, session, b"", b"", b"", 0)
            out = self.ectx.activate_credential(ak, ek, blob, enc, session1=ESYS_TR.PASSWORD,
                                                session2=session)
        finally:
            self.ectx.flush_context(session)
        return bytes(out)

    def key(self):
        """An ECDSA P-256 signing key: (handle, public area bytes, public key)."""
        tmpl = TPM2B_PUBLIC.parse("ecc256:ecdsa-sha256:null", objectAttributes=SIGN_ATTRS)
        handle, pub, _, _, _ = self.ectx.create_primary(None, tmpl, ESYS_TR.OWNER)
        return handle, pub.publicArea.marshal(), serialization.load_der_public_key(
            pub.publicArea.to_der())

    def certify(self, key, ak, qualifying_data):
        """(certInfo, sig) of the AK certifying the key."""
        info, sig = self.ectx.certify(key, ak, qualifying_data,
                                      TPMT_SIG_SCHEME(scheme=TPM2_ALG.NULL))
        return bytes(info), sig.marshal()

    def sign_ecdsa(self, key, digest):
        """A DER ECDSA signature of a SHA-256 digest by a TPM key."""
        scheme = TPMT_SIG_SCHEME(scheme=TPM2_ALG.ECDSA)
        scheme.details.any.hashAlg = TPM2_ALG.SHA256
        ticket = TPMT_TK_HASHCHECK(tag=TPM2_ST.HASHCHECK, hierarchy=TPM2_RH.NULL)
        sig = self.ectx.sign(key, digest, scheme, ticket)
        return encode_dss_signature(int.from_bytes(bytes(sig.signature.ecdsa.signatureR), "big"),
                                    int.from_bytes(bytes(sig.signature.ecdsa.signatureS), "big"))

    def flush(self, *handles):
        for h in handles:
            self.ectx.flush_context(h)


def der(tag, body):
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + length + body


def csr_signed_by(sign, public_key, common_name, sans):
    """A PKCS #10 request for public_key (EC P-256) signed by sign(digest)
    → DER ECDSA signature. The request body is made by cryptography with a
    stand-in key of the same type and then given the real key."""
    standin = ec.generate_private_key(ec.SECP256R1())
    b = x509.CertificateSigningRequestBuilder().subject_name(
        x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, common_name)]))
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    tbs = b.sign(standin, hashes.SHA256()).tbs_certrequest_bytes
    spki = lambda k: k.public_bytes(serialization.Encoding.DER,  # noqa: E731
                                    serialization.PublicFormat.SubjectPublicKeyInfo)
    old, new = spki(standin.public_key()), spki(public_key)
    assert len(old) == len(new) and tbs.count(old) == 1
    tbs = tbs.replace(old, new)
    digest = hashes.Hash(hashes.SHA256())
    digest.update(tbs)
    signature = sign(digest.finalize())
    ecdsa_sha256 = der(0x30, der(0x06, bytes.fromhex("2a8648ce3d040302")))
    return der(0x30, tbs + ecdsa_sha256 + der(0x03, b"\x00" + signature))
