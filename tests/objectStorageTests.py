"""Inputs named by URL, read by the tool itself with ranged GETs: the
benchmark's delayed object server with its faults, HTTPS with a
certificate made here, and an S3 API server that checks signatures
(moto_server), with every source of credentials the tool takes."""
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

from harness import CONTROL_C_EXIT, FRAME_SIZE, IS_ROOT, ToolTest, freePort, console, frames, rows, summary, tool

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "objectServer.py")


def inputFailure(name):
    return 'Input file "%s" not found\n' % name


def readFailure(name, why):
    return 'Input file "%s" cannot be read: %s\n' % (name, why)


class UrlTest(ToolTest):
    """A case with servers of its own, ended with it."""

    def setUp(self):
        super().setUp()
        if not tool.urls:
            self.skipTest("this build reads no inputs named by URL")
        # the servers are on loopback: never through a proxy the machine names
        saved = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))
        os.environ.update(NO_PROXY="127.0.0.1,localhost,.localhost", no_proxy="127.0.0.1,localhost,.localhost")
        for variable in ("SSL_CERT_FILE", "CURL_CA_BUNDLE", "AWS_CA_BUNDLE"):
            os.environ.pop(variable, None)

    def serve(self, *options, delay=0, tls=None):
        """The object server over the scratch folder's `served`; its base URL."""
        os.makedirs(self.path("served"), exist_ok=True)
        extra = ["--tls", *tls] if tls else []
        server = subprocess.Popen([sys.executable, SERVER, self.path("served"), "0", str(delay), "1000", *options,
                                   *extra], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (server.kill(), server.wait(), server.stdout.close()))
        port = server.stdout.readline().strip()
        if not port:
            self.fail("the object server did not start")
        self.base = "%s://127.0.0.1:%s" % ("https" if tls else "http", port)
        return self.base

    def served(self):
        """Bytes the object server sent so far, headers included, and requests."""
        with urllib.request.urlopen(self.base.replace("https:", "http:") + "/.served") as answer:
            sent, asked = answer.read().split()
        return int(sent), int(asked)

    def object(self, name, data):
        os.makedirs(self.path("served"), exist_ok=True)
        return self.write("served/" + name, data)

    def sparseObject(self, name, count):
        os.makedirs(self.path("served"), exist_ok=True)
        return self.sparse("served/" + name, count)


class ObjectServerTests(UrlTest):
    def test_rows_by_url(self):
        cases = [  # (object, frames written, what the object holds)
            ("25 frames and a part-frame", 25, frames(25, 1000)),
            ("one frame", 1, frames(1)),
            ("less than a frame", 0, frames(1)[:FRAME_SIZE - 1]),
            ("empty", 0, b""),
        ]
        url = self.serve()
        for index, (what, count, data) in enumerate(cases):
            with self.subTest(what):
                self.object("in%d.yuv" % index, data)
                name = "%s/in%d.yuv" % (url, index)
                self.assertRun([name, "out.luma"], 0, console(count, summary(count)))
                self.assertEqual(self.read("out.luma"), rows(count))

    def test_only_rows_cross_the_network(self):
        count = 1000
        self.sparseObject("in.yuv", count)
        url = self.serve(delay=5)
        self.assertRun([url + "/in.yuv", "out.luma"], 0, console(count, summary(count)))
        self.assertEqual(self.read("out.luma"), rows(count))
        sent, asked = self.served()
        self.assertLess(sent / count, 4096, "%.0f bytes served a frame, headers included" % (sent / count))
        self.assertEqual(asked, count + 1, "one request a row, and the first row's again at the start")

    def test_inputs_that_do_not_open(self):
        url = self.serve()
        self.object("in.yuv", frames(2))
        cases = [
            ("absent", url + "/absent.yuv"),
            ("nobody listening", "http://127.0.0.1:9/in.yuv"),
            ("not an object", "s3://bucket-only"),
        ]
        for what, name in cases:
            with self.subTest(what):
                self.assertRun([name, "out.luma"], 1, console(0, inputFailure(name)),
                               env={"AWS_NO_SIGN_REQUEST": "true"})
                self.assertFalse(os.path.exists(self.path("out.luma")), "no output is made")

    def test_output_kept_when_the_input_does_not_open(self):
        url = self.serve()
        self.write("out.luma", b"kept")
        self.assertRun([url + "/absent.yuv", "out.luma"], 1, console(0, inputFailure(url + "/absent.yuv")))
        self.assertEqual(self.read("out.luma"), b"kept")

    def test_a_file_named_like_a_url(self):
        os.makedirs(self.path("http:/host"))
        self.write("http:/host/in.yuv", frames(1))
        self.assertRun(["./http://host/in.yuv", "out.luma"], 0, console(1, summary(1)))
        self.assertEqual(self.read("out.luma"), rows(1))

    def test_passing_faults_are_retried(self):
        count = 60
        for options in (["--fail-every", "7"], ["--reset-every", "5"]):
            with self.subTest(" ".join(options)):
                self.object("in.yuv", frames(count))
                url = self.serve(*options)
                self.assertRun([url + "/in.yuv", "out.luma"], 0, console(count, summary(count)))
                self.assertEqual(self.read("out.luma"), rows(count))

    def test_lasting_faults_end_the_run(self):
        count = 40
        self.object("in.yuv", frames(count))
        url = self.serve("--fail-every", "1")
        name = url + "/in.yuv"
        self.assertRun([name, "out.luma"], 1, console(0, inputFailure(name)))
        for attempts in ("1", "4"):
            with self.subTest(AWS_MAX_ATTEMPTS=attempts):
                self.run_tool(name, "out.luma", env={"AWS_MAX_ATTEMPTS": attempts})
                self.assertEqual(self.served()[1] % int(attempts), 0)

    def test_object_that_changes_mid_run(self):
        count = 200
        self.sparseObject("in.yuv", count)
        url = self.serve("--change-after", "50")
        name = url + "/in.yuv"
        status, text = self.run_tool(name, "out.luma")
        written = int(text.rsplit("frames written: ", 1)[1])
        self.assertLess(written, 50)
        self.assertEqual((status, text),
                         (3, console(written, readFailure(name, "the object changed during the run (HTTP 412)"),
                                     summary(written))))
        self.assertEqual(self.read("out.luma"), rows(written), "the rows before it, of the object opened")

    def test_server_that_ignores_ranges(self):
        count = 100
        self.sparseObject("in.yuv", count)
        url = self.serve("--ignore-range")
        name = url + "/in.yuv"
        self.assertRun([name, "out.luma"], 3, console(0, readFailure(
            name, "the server ignores byte ranges (HTTP 200 with the whole object)"), summary(0)))
        self.assertLess(self.served()[0], 8 * FRAME_SIZE, "the whole object is not streamed")

    def test_stop_mid_run(self):
        count = 3000
        self.sparseObject("in.yuv", count)
        url = self.serve(delay=200)
        process = self.start([url + "/in.yuv", "out.luma"])
        time.sleep(1)
        stopped = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
        self.assertLess(time.monotonic() - stopped, 2, "a stop ends the waits for rows")
        self.assertEqual(process.returncode, CONTROL_C_EXIT if tool.windows else -signal.SIGINT)
        if not tool.windows:
            self.assertEqual(err, b"")
        text = out.decode()
        written = int(text.rsplit("frames written: ", 1)[1])
        self.assertLess(written, count)
        self.assertEqual(text, console(written, summary(written)))
        self.assertEqual(self.read("out.luma"), rows(written))

    def test_secrets_are_not_shown(self):
        url = self.serve()
        host = url.split("://")[1]
        name = ("http://user:password@%s/absent.yuv?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKID%%2F1"
                "&X-Amz-Signature=abc123&x-amz-security-token=TOKEN&part=1" % host)
        shown = ("http://%s/absent.yuv?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=***"
                 "&X-Amz-Signature=***&x-amz-security-token=***&part=1" % host)
        self.assertRun([name, "out.luma"], 1, console(0, inputFailure(shown)))

    def test_https(self):
        self.posixOnly("wine's TLS takes any certificate")
        if shutil.which("openssl") is None:
            self.skipTest("no openssl to make a certificate")
        cert, key = self.path("cert.pem"), self.path("key.pem")
        # by host name: mbedTLS 2 checks no IP addresses in certificates
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        self.object("in.yuv", frames(3))
        name = self.serve(tls=(cert, key)).replace("127.0.0.1", "localhost") + "/in.yuv"
        self.assertRun([name, "out.luma"], 1, console(0, inputFailure(name)))
        for variable in ("SSL_CERT_FILE", "CURL_CA_BUNDLE", "AWS_CA_BUNDLE"):
            with self.subTest(variable):
                self.assertRun([name, "out.luma"], 0, console(3, summary(3)), env={variable: cert})
                self.assertEqual(self.read("out.luma"), rows(3))
        # where no variable names one, the system's usual place: here that
        # place holds the test's certificate alone, in a mount namespace
        system = "/etc/ssl/certs/ca-certificates.crt"
        if not IS_ROOT or shutil.which("unshare") is None or not os.path.exists(system):
            self.skipTest("showing the system's CA roots read needs root, unshare and " + system)
        inside = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" %s && exec "$@"' % system, cert]
        self.assertRun([name, "out.luma"], 0, console(3, summary(3)), prefix=inside)


class Metadata(http.server.BaseHTTPRequestHandler):
    """Answers as the container credentials endpoint, IMDSv2 and STS's
    AssumeRoleWithWebIdentity do, with the credentials it was given."""
    credentials = {}
    token = "container-token"
    role = "arn:aws:iam::123456789012:role/reader"
    webToken = "web-identity-token"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_PUT(self):
        ttl = self.headers.get("X-aws-ec2-metadata-token-ttl-seconds")
        self.answer(200 if self.path == "/latest/api/token" and ttl else 400, "imds-token")

    def do_GET(self):
        fields = {"AccessKeyId": self.credentials["keyId"], "SecretAccessKey": self.credentials["secret"],
                  "Token": self.credentials["token"], "Expiration": "2099-01-01T00:00:00Z"}
        if self.path == "/container":
            ok = self.headers.get("Authorization") == self.token
            self.answer(200 if ok else 403, json.dumps(fields))
        elif self.headers.get("X-aws-ec2-metadata-token") != "imds-token":
            self.answer(401, "")
        elif self.path == "/latest/meta-data/iam/security-credentials/":
            self.answer(200, "reader\n")
        elif self.path == "/latest/meta-data/iam/security-credentials/reader":
            self.answer(200, json.dumps(dict(fields, Code="Success")))
        else:
            self.answer(404, "")

    def do_POST(self):
        form = urllib.parse.parse_qs(self.rfile.read(int(self.headers["Content-Length"])).decode())
        wanted = {"Action": ["AssumeRoleWithWebIdentity"], "RoleArn": [self.role], "WebIdentityToken": [self.webToken]}
        if any(form.get(key) != value for key, value in wanted.items()):
            self.answer(403, "<ErrorResponse/>")
            return
        self.answer(200, "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
                    "<AccessKeyId>%s</AccessKeyId><SecretAccessKey>%s</SecretAccessKey>"
                    "<SessionToken>%s</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration>"
                    "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>"
                    % (self.credentials["keyId"], self.credentials["secret"], self.credentials["token"]))


class S3Tests(UrlTest):
    """Against moto_server with its signature checks on: only requests signed
    with a key it issued, and its session token where it has one, get in."""
    count = 12

    def setUp(self):
        super().setUp()
        if shutil.which("moto_server") is None:
            self.skipTest("no moto_server")
        try:
            import boto3
        except ImportError:
            self.skipTest("no boto3 to set up the S3 server")
        self.startMoto(boto3)

    def startMoto(self, boto3):
        port = str(freePort())
        # the three calls that make the first key are the only ones let in unsigned
        env = dict(os.environ, INITIAL_NO_AUTH_ACTION_COUNT="3")
        server = subprocess.Popen(["moto_server", "-H", "127.0.0.1", "-p", port], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (server.kill(), server.wait()))
        self.endpoint = "http://127.0.0.1:" + port
        if not self.waitFor(lambda: _answers(self.endpoint), 30):
            self.skipTest("moto_server did not come up")
        plain = dict(endpoint_url=self.endpoint, region_name="eu-west-1", aws_access_key_id="setup",
                     aws_secret_access_key="setup")
        iam = boto3.client("iam", **plain)
        iam.create_user(UserName="reader")
        allow = json.dumps({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*",
                                                                     "Resource": "*"}]})
        iam.put_user_policy(UserName="reader", PolicyName="all", PolicyDocument=allow)
        key = iam.create_access_key(UserName="reader")["AccessKey"]
        self.key = {"keyId": key["AccessKeyId"], "secret": key["SecretAccessKey"], "token": ""}
        signed = dict(plain, aws_access_key_id=self.key["keyId"], aws_secret_access_key=self.key["secret"])
        iam = boto3.client("iam", **signed)
        trust = json.dumps({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": {"AWS": "*"},
                                                                     "Action": "sts:AssumeRole"}]})
        role = iam.create_role(RoleName="reader", AssumeRolePolicyDocument=trust)["Role"]["Arn"]
        iam.put_role_policy(RoleName="reader", PolicyName="all", PolicyDocument=allow)
        assumed = boto3.client("sts", **signed).assume_role(RoleArn=role, RoleSessionName="tests")["Credentials"]
        self.session = {"keyId": assumed["AccessKeyId"], "secret": assumed["SecretAccessKey"],
                        "token": assumed["SessionToken"]}
        s3 = boto3.client("s3", **signed)
        s3.create_bucket(Bucket="videos", CreateBucketConfiguration={"LocationConstraint": "eu-west-1"})
        s3.put_object(Bucket="videos", Key="day 1/in~1.yuv", Body=frames(self.count, 77))

    def environment(self, **extra):
        """No credentials but those given, the endpoint, and no instance metadata."""
        home = self.path("home")
        os.makedirs(home, exist_ok=True)
        env = {name: "" for name in os.environ if name.startswith("AWS_")}
        env.update(HOME=home, AWS_ENDPOINT_URL=self.endpoint, AWS_REGION="eu-west-1",
                   AWS_EC2_METADATA_DISABLED="true")
        env.update(extra)
        return env

    def assertReads(self, env, name="s3://videos/day 1/in~1.yuv"):
        self.assertRun([name, "out.luma"], 0, console(self.count, summary(self.count)), env=env)
        self.assertEqual(self.read("out.luma"), rows(self.count))

    def metadata(self, credentials):
        handler = type("Handler", (Metadata,), {"credentials": credentials})
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        return "http://127.0.0.1:%d" % server.server_address[1]

    def test_credential_sources(self):
        key, session = self.key, self.session
        token = self.write("web-token", (Metadata.webToken + "\n").encode())
        files = self.write("credentials", ("[other]\naws_access_key_id = %s\naws_secret_access_key=%s\n"
                                           % (key["keyId"], key["secret"])).encode())
        config = self.write("config", ("[profile other]\nregion = eu-west-1\naws_access_key_id = %s\n"
                                       "aws_secret_access_key = %s\naws_session_token = %s\n"
                                       % (session["keyId"], session["secret"], session["token"])).encode())
        cases = [
            ("environment", dict(AWS_ACCESS_KEY_ID=key["keyId"], AWS_SECRET_ACCESS_KEY=key["secret"])),
            ("environment, session token", dict(AWS_ACCESS_KEY_ID=session["keyId"],
                                                AWS_SECRET_ACCESS_KEY=session["secret"],
                                                AWS_SESSION_TOKEN=session["token"])),
            ("web identity", dict(AWS_WEB_IDENTITY_TOKEN_FILE=token, AWS_ROLE_ARN=Metadata.role,
                                  AWS_ENDPOINT_URL_STS=self.metadata(session))),
            ("credentials file, profile", dict(AWS_SHARED_CREDENTIALS_FILE=files, AWS_PROFILE="other")),
            ("config file, session token", dict(AWS_CONFIG_FILE=config, AWS_PROFILE="other", AWS_REGION="")),
            ("container endpoint", dict(AWS_CONTAINER_CREDENTIALS_FULL_URI=self.metadata(session) + "/container",
                                        AWS_CONTAINER_AUTHORIZATION_TOKEN=Metadata.token)),
            ("instance metadata", dict(AWS_EC2_METADATA_DISABLED="",
                                       AWS_EC2_METADATA_SERVICE_ENDPOINT=self.metadata(key))),
        ]
        for what, extra in cases:
            with self.subTest(what):
                self.assertReads(self.environment(**extra))

    def test_chain_order(self):
        # the environment's wrong key comes first, and is the one used
        files = self.write("credentials", ("[default]\naws_access_key_id = %s\naws_secret_access_key=%s\n"
                                           % (self.key["keyId"], self.key["secret"])).encode())
        name = "s3://videos/day 1/in~1.yuv"
        env = self.environment(AWS_SHARED_CREDENTIALS_FILE=files)
        self.assertReads(env)
        env.update(AWS_ACCESS_KEY_ID=self.key["keyId"], AWS_SECRET_ACCESS_KEY="wrong")
        self.assertRun([name, "out.luma"], 1, console(0, inputFailure(name)), env=env)

    def test_refused(self):
        key = self.key
        cases = [
            ("wrong secret", "s3://videos/day 1/in~1.yuv",
             dict(AWS_ACCESS_KEY_ID=key["keyId"], AWS_SECRET_ACCESS_KEY="wrong")),
            ("session token left out", "s3://videos/day 1/in~1.yuv",
             dict(AWS_ACCESS_KEY_ID=self.session["keyId"], AWS_SECRET_ACCESS_KEY=self.session["secret"])),
            ("no credentials", "s3://videos/day 1/in~1.yuv", {}),
            ("unsigned", "s3://videos/day 1/in~1.yuv", dict(AWS_NO_SIGN_REQUEST="true")),
            ("absent key", "s3://videos/day 2.yuv",
             dict(AWS_ACCESS_KEY_ID=key["keyId"], AWS_SECRET_ACCESS_KEY=key["secret"])),
        ]
        for what, name, extra in cases:
            with self.subTest(what):
                self.assertRun([name, "out.luma"], 1, console(0, inputFailure(name)), env=self.environment(**extra))
                self.assertFalse(os.path.exists(self.path("out.luma")))

    def test_addressing(self):
        creds = dict(AWS_ACCESS_KEY_ID=self.key["keyId"], AWS_SECRET_ACCESS_KEY=self.key["secret"])
        port = self.endpoint.rsplit(":", 1)[1]
        cases = [
            ("path-style below the endpoint", dict(AWS_ENDPOINT_URL_S3=self.endpoint + "/", AWS_ENDPOINT_URL="")),
            ("by host name, on request", dict(AWS_ENDPOINT_URL="http://localhost:" + port,
                                              LUMA_S3_ADDRESSING_STYLE="virtual")),
        ]
        for what, extra in cases:
            with self.subTest(what):
                self.assertReads(self.environment(**creds, **extra))


def _answers(url):
    try:
        urllib.request.urlopen(url + "/moto-api/", timeout=1).close()
        return True
    except OSError:
        return False
