# PKCS#11 calls through p11-kit's client module that the command-line
# tools do not make. Run by p11kit_client_test under Debian's python3 as
#   pykcs11_client.py MODULE FOLDER
# with P11_KIT_SERVER_ADDRESS set; FOLDER holds the fixture's PEM and DER
# files. Prints "ok NAME" per check and exits non-zero on the first failure.
import datetime
import hashlib
import sys

import PyKCS11
from PyKCS11 import LowLevel
from PyKCS11.LowLevel import (CKA_CLASS, CKA_END_DATE, CKA_ID, CKA_LABEL,
                              CKA_PRIVATE_EXPONENT, CKA_START_DATE, CKA_VALUE,
                              CKG_MGF1_SHA256, CKM_ECDSA, CKM_RSA_PKCS_PSS,
                              CKM_SHA256, CKO_CERTIFICATE, CKO_PRIVATE_KEY,
                              CKR_FUNCTION_NOT_SUPPORTED, CKR_OK)
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, utils

module, folder = sys.argv[1], sys.argv[2]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)


def ok(name):
    print("ok", name, flush=True)


def fail(name, why):
    print("FAIL", name + ":", why, flush=True)
    sys.exit(1)


def check(name, cond, why=""):
    if not cond:
        fail(name, why)


def find(session, label, cls):
    found = session.findObjects([(CKA_LABEL, label), (CKA_CLASS, cls)])
    check("find " + label, len(found) == 1, "found %d objects" % len(found))
    return found[0]


def der_signature(raw):
    n = len(raw) // 2
    return utils.encode_dss_signature(int.from_bytes(raw[:n], "big"),
                                      int.from_bytes(raw[n:], "big"))


def public_key(label):
    with open("%s/%s.pub" % (folder, label), "rb") as f:
        return serialization.load_pem_public_key(f.read())


slots = lib.getSlotList(tokenPresent=True)
check("slots", slots == [1, 2], str(slots))
session = lib.openSession(1)

# Size queries: PyKCS11 asks for the length first, then the value.
cert = find(session, "p256", CKO_CERTIFICATE)
value, = session.getAttributeValue(cert, [CKA_VALUE], allAsBinary=True)
with open(folder + "/p256.der", "rb") as f:
    der = f.read()
check("size query", bytes(value) == der, "CKA_VALUE differs from the certificate")
ok("size query")

# Dates: CK_DATE travels as eight characters.
start, end = session.getAttributeValue(cert, [CKA_START_DATE, CKA_END_DATE], allAsBinary=True)
parsed = x509.load_der_x509_certificate(der)
want_start = parsed.not_valid_before.strftime("%Y%m%d").encode()
want_end = parsed.not_valid_after.strftime("%Y%m%d").encode()
check("dates", bytes(start) == want_start and bytes(end) == want_end,
      "%r %r, want %r %r" % (bytes(start), bytes(end), want_start, want_end))
ok("dates")

# A certificate without a subject key identifier has an empty CKA_ID.
bare = find(session, "p384", CKO_CERTIFICATE)
ident, = session.getAttributeValue(bare, [CKA_ID], allAsBinary=True)
check("empty id", ident is not None and len(ident) == 0, repr(ident))
ok("empty id")

# Private parts are sensitive: PyKCS11 falls back to one attribute at a
# time and gets nothing for them, but the label still reads.
rsa = find(session, "rsa", CKO_PRIVATE_KEY)
private, label = session.getAttributeValue(rsa, [CKA_PRIVATE_EXPONENT, CKA_LABEL])
check("sensitive", private is None and label == "rsa", "%r %r" % (private, label))
ok("sensitive")

# No login is needed, and asking for one does not cost the connection.
try:
    session.login("1234")
    fail("login", "login succeeded")
except PyKCS11.PyKCS11Error as e:
    check("login", e.value == CKR_FUNCTION_NOT_SUPPORTED, str(e))
check("login", len(session.findObjects([(CKA_LABEL, "rsa")])) == 3, "connection lost")
ok("login")

# ECDSA on P-384 over a SHA-384 digest, signed in one call.
digest = hashlib.sha384(b"pykcs11").digest()
p384 = find(session, "p384", CKO_PRIVATE_KEY)
sig = bytes(session.sign(p384, digest, PyKCS11.Mechanism(CKM_ECDSA, None)))
check("ecdsa", len(sig) == 96, "signature of %d bytes" % len(sig))
public_key("p384").verify(der_signature(sig), digest, ec.ECDSA(utils.Prehashed(hashes.SHA384())))
ok("ecdsa")

# PSS with an explicit salt length of 20 bytes.
digest = hashlib.sha256(b"pss").digest()
mech = PyKCS11.RSA_PSS_Mechanism(CKM_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 20)
sig = bytes(session.sign(rsa, digest, mech))
public_key("rsa").verify(sig, digest,
                         padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=20),
                         utils.Prehashed(hashes.SHA256()))
ok("pss salt 20")

# Multi-part signing: init, two updates, final; then again, alone.
p256 = find(session, "p256", CKO_PRIVATE_KEY)
mech = PyKCS11.Mechanism(CKM_ECDSA, None).to_native()
d1, d2 = hashlib.sha256(b"one").digest(), hashlib.sha256(b"two").digest()
for parts in ([d1[:10], d1[10:]], [d2]):
    rv = session.lib.C_SignInit(session.session, mech, p256)
    check("multi-part", rv == CKR_OK, "C_SignInit: %#x" % rv)
    for part in parts:
        rv = session.lib.C_SignUpdate(session.session, PyKCS11.ckbytelist(part))
        check("multi-part", rv == CKR_OK, "C_SignUpdate: %#x" % rv)
    out = PyKCS11.ckbytelist()
    rv = session.lib.C_SignFinal(session.session, out)
    check("multi-part", rv == CKR_OK, "C_SignFinal size: %#x" % rv)
    rv = session.lib.C_SignFinal(session.session, out)
    check("multi-part", rv == CKR_OK, "C_SignFinal: %#x" % rv)
    data = b"".join(parts)
    public_key("p256").verify(der_signature(bytes(out)), data,
                              ec.ECDSA(utils.Prehashed(hashes.SHA256())))
ok("multi-part")

# C_CloseAllSessions closes the slot's sessions; new ones open afterwards.
other = lib.openSession(1)
lib.closeAllSessions(1)
try:
    other.findObjects([(CKA_LABEL, "rsa")])
    fail("close all", "a closed session still answers")
except PyKCS11.PyKCS11Error:
    pass
again = lib.openSession(1)
check("close all", len(again.findObjects([(CKA_LABEL, "p256")])) == 3, "no objects")
again.closeSession()
ok("close all")
