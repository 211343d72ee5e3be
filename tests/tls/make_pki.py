#!/usr/bin/env python3
"""Makes the TLS tests' certificates with the openssl command, into a directory given to it:
a root and an intermediate below it, and the servers' leaves, each with its key (EC P-256, so
the whole set takes a fraction of a second):

  good            localhost, 127.0.0.1 and ::1, from the intermediate; good-chain.pem adds it
  expired         the same names, from the intermediate, valid only in 2020
  other-name      for other.invalid only, from the intermediate
  self-signed     localhost and 127.0.0.1, its own issuer
  untrusted       localhost and 127.0.0.1, from a root nobody trusts
  good (alone)    the good leaf without its intermediate: good.pem itself

and the certificate table of the rules every backend enforces (RULE_CASES below): names only
from subject alternative names, wildcards only as a whole leftmost label, keys of 2048 bits
(RSA) at least, no MD5 or SHA-1 signature but a trusted root's own, an issuer in every
certificate, a bound on name-constraint checks, and a trusted intermediate taken as an anchor.

Each server's file is <name>-chain.pem (what it sends) and <name>.key; servers.json lists them
for tls_server.py. The trusted certificates are root.pem and those of the table that its cases
trust (trusted.pem holds them all). Usable as a module (make(directory) returns the paths) or as
a program."""
import json
import os
import shlex
import subprocess
import sys

LOCAL_NAMES = "DNS:localhost,IP:127.0.0.1,IP:::1"


def _run(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _write(directory, name, text):
    with open(os.path.join(directory, name), "w") as f:
        f.write(text)


def _key(directory, name, rsa=False, bits=2048):
    # The issuers' keys are RSA: wine 8's crypt32 refuses an ECDSA signature whose r or s is
    # shorter than 32 bytes (about one in 128), which would fail a chain now and then.
    algorithm = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits] if rsa else \
        ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
    _run("genpkey", *algorithm, "-out", name + ".key", cwd=directory)


def _ca_extensions(directory, name, path_length=None):
    constraint = "critical,CA:TRUE" + ("" if path_length is None else ",pathlen:%d" % path_length)
    _write(directory, name + ".ext",
           "basicConstraints=%s\nkeyUsage=critical,keyCertSign,cRLSign\n"
           "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n" % constraint)


def _leaf_extensions(directory, name, names):
    _write(directory, name + ".ext",
           "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
           "subjectAltName=%s\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n" % names)


def _root(directory, name, common_name, digest="sha256", bits=2048):
    _key(directory, name, rsa=True, bits=bits)
    _write(directory, name + ".ext",
           "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
           "subjectKeyIdentifier=hash\n")
    # req takes extensions from a config section: write one.
    _write(directory, name + ".cnf",
           "[req]\ndistinguished_name=dn\n[dn]\n[v3]\n" +
           open(os.path.join(directory, name + ".ext")).read())
    _run("req", "-new", "-x509", "-key", name + ".key", "-subj", "/CN=" + common_name,
         "-days", "3650", "-" + digest, "-config", name + ".cnf", "-extensions", "v3",
         "-out", name + ".pem", cwd=directory)


def _signed(directory, name, common_name, issuer, extensions, dates=None, rsa=False,
            digest="sha256", bits=2048, subject=None):
    """A certificate for `name` from `issuer` (whose .pem and .key are in `directory`)."""
    _key(directory, name, rsa, bits)
    _run("req", "-new", "-key", name + ".key", "-subj",
         subject if subject is not None else "/CN=" + common_name,
         "-out", name + ".csr", cwd=directory)
    if dates is None:
        _run("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem",
             "-CAkey", issuer + ".key", "-CAcreateserial", "-days", "825", "-" + digest,
             "-extfile", extensions, "-out", name + ".pem", cwd=directory)
        return
    # Dates of our choosing need the ca command, and its small database.
    database = os.path.join(directory, "ca-" + name)
    os.makedirs(database, exist_ok=True)
    _write(database, "index.txt", "")
    _write(database, "serial", "1000\n")
    _write(directory, "ca-" + name + ".cnf",
           "[ca]\ndefault_ca=here\n[here]\ndir=%s\ndatabase=$dir/index.txt\n"
           "serial=$dir/serial\nnew_certs_dir=$dir\ndefault_md=sha256\npolicy=any\n"
           "unique_subject=no\n[any]\ncommonName=supplied\n" % database)
    _run("ca", "-batch", "-notext", "-config", "ca-" + name + ".cnf", "-cert", issuer + ".pem",
         "-keyfile", issuer + ".key", "-in", name + ".csr", "-startdate", dates[0],
         "-enddate", dates[1], "-extfile", extensions, "-out", name + ".pem", cwd=directory)


def _concat(directory, target, *parts):
    with open(os.path.join(directory, target), "w") as out:
        for part in parts:
            with open(os.path.join(directory, part)) as f:
                out.write(f.read())


def trust(root, hook, env, bundle=None):
    """Makes the host trust `root` (a path, or a list of them): `hook` (a command, run with each
    path) puts each where the host's system looks (a wine prefix's ROOT store); without one,
    SSL_CERT_FILE in `env` names `bundle` (a file of them all; the root itself when it is one).
    Returns what untrust() needs: the certificates a hook trusted, or None."""
    roots = [root] if isinstance(root, str) else list(root)
    env.pop("SSL_CERT_FILE", None)
    if hook:
        for path in roots:
            subprocess.run(shlex.split(hook) + [path], check=True)
        return roots
    env["SSL_CERT_FILE"] = bundle or roots[0]
    return None


def untrust(trusted, hook):
    """Undoes trust() with `hook` (run with each path), when a hook trusted them."""
    if trusted and hook:
        for path in [trusted] if isinstance(trusted, str) else trusted:
            subprocess.run(shlex.split(hook) + [path])


def make(directory):
    """Makes every certificate in `directory`; returns {server name: (chain path, key path)}
    and the trusted root's path under "root"."""
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    _root(directory, "root", "bgfetch test root")
    _root(directory, "stranger", "bgfetch untrusted root")
    _ca_extensions(directory, "inter", path_length=0)
    _signed(directory, "inter", "bgfetch test intermediate", "root", "inter.ext", rsa=True)

    _leaf_extensions(directory, "local", LOCAL_NAMES)
    _leaf_extensions(directory, "other", "DNS:other.invalid")
    _leaf_extensions(directory, "local4", "DNS:localhost,IP:127.0.0.1")
    _signed(directory, "good", "localhost", "inter", "local.ext")
    _signed(directory, "expired", "localhost", "inter", "local.ext",
            dates=("20200101000000Z", "20201231000000Z"))
    _signed(directory, "other-name", "other.invalid", "inter", "other.ext")
    _signed(directory, "untrusted", "localhost", "stranger", "local4.ext")
    # Self-signed: a root-like certificate that names the server.
    _key(directory, "self-signed")
    _write(directory, "self-signed.cnf",
           "[req]\ndistinguished_name=dn\n[dn]\n[v3]\nbasicConstraints=critical,CA:FALSE\n"
           "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    _run("req", "-new", "-x509", "-key", "self-signed.key", "-subj", "/CN=localhost",
         "-days", "825", "-sha256", "-config", "self-signed.cnf", "-extensions", "v3",
         "-out", "self-signed.pem", cwd=directory)

    _concat(directory, "good-chain.pem", "good.pem", "inter.pem")
    _concat(directory, "expired-chain.pem", "expired.pem", "inter.pem")
    _concat(directory, "other-name-chain.pem", "other-name.pem", "inter.pem")
    _concat(directory, "untrusted-chain.pem", "untrusted.pem", "stranger.pem")
    _concat(directory, "self-signed-chain.pem", "self-signed.pem")
    _concat(directory, "missing-intermediate-chain.pem", "good.pem")

    def pair(chain, key):
        return (os.path.join(directory, chain + "-chain.pem"), os.path.join(directory, key + ".key"))

    servers = {
        "good": pair("good", "good"),
        "expired": pair("expired", "expired"),
        "other-name": pair("other-name", "other-name"),
        "self-signed": pair("self-signed", "self-signed"),
        "untrusted": pair("untrusted", "untrusted"),
        "missing-intermediate": pair("missing-intermediate", "good"),
    }
    trusted = ["root.pem"] + _make_rule_cases(directory, servers, pair)
    _concat(directory, "trusted.pem", *trusted)
    with open(os.path.join(directory, "servers.json"), "w") as f:
        json.dump(servers, f)
    servers["root"] = os.path.join(directory, "root.pem")
    servers["trusted"] = [os.path.join(directory, name) for name in trusted]
    servers["trusted-bundle"] = os.path.join(directory, "trusted.pem")
    return servers


# Hosts the table's names stand for: resolved to 127.0.0.1 by a hosts file of the test's own.
TABLE_HOSTS = ["ok.example.test", "ok.example.test.", "a.b.example.test", "a.test"]


def _make_rule_cases(directory, servers, pair):
    """The certificates of the rules' table, each a server of `servers`; returns the file names
    of the table's own trusted certificates."""
    def leaf(name, names, issuer="inter", **options):
        extensions = name + "-leaf.ext"
        if names is None:
            _write(directory, extensions,
                   "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,"
                   "keyEncipherment\nextendedKeyUsage=serverAuth\n")
        else:
            _leaf_extensions(directory, name + "-leaf", names)
        _signed(directory, name, "localhost", issuer, extensions, **options)

    def serve(name, *parts, key=None):
        _concat(directory, name + "-chain.pem", *[part + ".pem" for part in parts])
        servers[name] = pair(name, key or name)

    leaf("no-san", None)
    serve("no-san", "no-san", "inter")
    leaf("ip-only", "IP:127.0.0.1,IP:::1")
    serve("ip-only", "ip-only", "inter")
    leaf("partial-wildcard", "DNS:local*,DNS:*host,DNS:l*t")
    serve("partial-wildcard", "partial-wildcard", "inter")
    leaf("wildcard", "DNS:*.example.test,DNS:*.test")
    serve("wildcard", "wildcard", "inter")
    leaf("dotted", "DNS:ok.example.test")
    serve("dotted", "dotted", "inter")
    # Signatures: MD5 and SHA-1 over a leaf; a trusted root's own SHA-1, which nothing checks.
    leaf("md5", LOCAL_NAMES, rsa=True, digest="md5")
    serve("md5", "md5", "inter")
    leaf("sha1", LOCAL_NAMES, rsa=True, digest="sha1")
    serve("sha1", "sha1", "inter")
    _root(directory, "sha1-root", "bgfetch SHA-1 root", digest="sha1")
    leaf("under-sha1-root", LOCAL_NAMES, issuer="sha1-root")
    serve("under-sha1-root", "under-sha1-root")
    # Keys: a 1024-bit leaf, and a trusted 1024-bit root.
    leaf("rsa1024", LOCAL_NAMES, rsa=True, bits=1024)
    serve("rsa1024", "rsa1024", "inter")
    _root(directory, "rsa1024-root", "bgfetch 1024-bit root", bits=1024)
    leaf("under-rsa1024-root", LOCAL_NAMES, issuer="rsa1024-root")
    serve("under-rsa1024-root", "under-rsa1024-root")
    # An intermediate without a subject, so that the leaf below it names no issuer.
    _ca_extensions(directory, "empty-ca", path_length=0)
    _signed(directory, "empty-ca", "", "root", "empty-ca.ext", rsa=True, subject="/")
    leaf("empty-issuer", LOCAL_NAMES, issuer="empty-ca")
    serve("empty-issuer", "empty-issuer", "empty-ca")
    # 2,048 name constraints against 2,048 names: four million checks.
    count = 2048
    _write(directory, "constraining.ext",
           "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
           "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\nnameConstraints=critical," +
           ",".join("permitted;DNS:n%d.test" % i for i in range(count - 1)) +
           ",permitted;DNS:localhost\n")
    _signed(directory, "constraining", "bgfetch constraining intermediate", "root",
            "constraining.ext", rsa=True)
    leaf("constrained", "DNS:localhost," + ",".join("DNS:n%d.test" % i for i in range(count - 1)),
         issuer="constraining")
    serve("constrained", "constrained", "constraining")
    # A trusted intermediate below a root that nobody trusts: the intermediate is the anchor.
    _root(directory, "hidden-root", "bgfetch root of a trusted intermediate")
    _ca_extensions(directory, "trusted-inter", path_length=0)
    _signed(directory, "trusted-inter", "bgfetch trusted intermediate", "hidden-root",
            "trusted-inter.ext", rsa=True)
    leaf("partial-chain", LOCAL_NAMES, issuer="trusted-inter")
    serve("partial-chain", "partial-chain", "trusted-inter")
    return ["sha1-root.pem", "rsa1024-root.pem", "trusted-inter.pem"]


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_pki.py <directory>")
    for name, value in make(sys.argv[1]).items():
        print(name, value if isinstance(value, str) else " ".join(value))
