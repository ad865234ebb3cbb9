"""The Kubernetes manifests, the nginx example, the image and the unit agree on
how the backend is reached: one port, probes that hit /clock on it, a Service
and a proxy that forward to it, and the fields Kubernetes rejects or
misapplies when they are wrong (string env values, selectors, quantities).

Needs PyYAML (Debian package python3-yaml).
"""

import pathlib
import re
import sys
import unittest

try:
    import yaml
except ImportError:
    sys.exit("FAIL: PyYAML is missing: install Debian's python3-yaml")

deployDir = pathlib.Path(__file__).resolve().parents[2] / "deploy"
repoDir = deployDir.parent

# The server's drain ends by this deadline after SIGQUIT (backend(8)); the
# supervisors' stop timeouts must leave it that long.
drainDeadlineSeconds = 10


def loadOne(name):
    docs = [d for d in yaml.safe_load_all((deployDir / "k8s" / name).read_text()) if d]
    if len(docs) != 1:
        raise AssertionError(f"{name}: want one document, found {len(docs)}")
    return docs[0]


def resolvePort(port, container):
    """A probe or Service port may be a number or the name of a container port."""
    if isinstance(port, int):
        return port
    for entry in container.get("ports", []):
        if entry.get("name") == port:
            return entry["containerPort"]
    raise AssertionError(f"port name {port!r} is not a container port")


quantitySuffixes = {
    "m": 1e-3, "": 1, "k": 1e3, "M": 1e6, "G": 1e9, "T": 1e12,
    "Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "Ti": 2**40,
}


def quantity(text):
    match = re.fullmatch(r"([0-9]+(?:\.[0-9]+)?)(m|k|M|G|T|Ki|Mi|Gi|Ti)?", str(text))
    if not match:
        raise AssertionError(f"{text!r} is not a Kubernetes quantity")
    return float(match.group(1)) * quantitySuffixes[match.group(2) or ""]


def nginxTokens(text):
    """nginx's lexical rules, enough for a site file: words, quoted strings,
    comments, and the three punctuation tokens."""
    tokenPattern = re.compile(r'#[^\n]*|"((?:[^"\\]|\\.)*)"|\'((?:[^\'\\]|\\.)*)\'|([{};])|([^\s{};"\'#]+)')
    for match in tokenPattern.finditer(text):
        if match.group(0).startswith("#"):
            continue
        if match.group(1) is not None or match.group(2) is not None:
            yield ("word", match.group(1) if match.group(1) is not None else match.group(2))
        elif match.group(3):
            yield (match.group(3), match.group(3))
        elif match.group(4):
            yield ("word", match.group(4))


def nginxParse(text):
    """Returns a block: a list of (name, args, block-or-None)."""
    stack = [[]]
    words = []
    for kind, value in nginxTokens(text):
        if kind == "word":
            words.append(value)
        elif kind == ";":
            if not words:
                raise AssertionError("nginx: empty directive")
            stack[-1].append((words[0], words[1:], None))
            words = []
        elif kind == "{":
            block = []
            stack[-1].append((words[0], words[1:], block))
            stack.append(block)
            words = []
        else:
            if words or len(stack) == 1:
                raise AssertionError("nginx: unbalanced '}'")
            stack.pop()
    if words or len(stack) != 1:
        raise AssertionError("nginx: unterminated block or directive")
    return stack[0]


def directives(block, name):
    return [(args, sub) for n, args, sub in block if n == name]


def effective(levels, name):
    """The values nginx applies for a directive in the innermost of levels
    (outermost first): the innermost level that sets it wins whole, which for
    proxy_set_header means an inner one hides all outer ones."""
    for block in reversed(levels):
        found = [args for args, _ in directives(block, name)]
        if found:
            return found
    return []


class Manifests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deployment = loadOne("deployment.yaml")
        cls.service = loadOne("service.yaml")
        cls.autoscaler = loadOne("hpa.yaml")
        cls.budget = loadOne("pdb.yaml")
        pod = cls.deployment["spec"]["template"]
        cls.podLabels = pod["metadata"]["labels"]
        cls.podSpec = pod["spec"]
        containers = cls.podSpec["containers"]
        assert len(containers) == 1, "one container expected"
        cls.container = containers[0]
        ports = [p["containerPort"] for p in cls.container["ports"]]
        assert len(ports) == 1, "one container port expected"
        cls.port = ports[0]

    def testDeploymentShape(self):
        self.assertEqual(self.deployment["apiVersion"], "apps/v1")
        self.assertEqual(self.deployment["kind"], "Deployment")
        self.assertNotIn("replicas", self.deployment["spec"],
                         "a fixed count would undo the autoscaler's on every apply")
        self.assertEqual(self.port, 5050)
        selector = self.deployment["spec"]["selector"]["matchLabels"]
        self.assertLessEqual(selector.items(), self.podLabels.items(),
                             "the Deployment's selector must match its own pods")

    def testNoServiceLinks(self):
        # The Service named backend would otherwise inject BACKEND_PORT=tcp://IP:80.
        self.assertIs(self.podSpec.get("enableServiceLinks"), False)
        self.assertEqual(self.service["metadata"]["name"], "backend")

    def testAutoscalerScalesTheDeploymentOnCpu(self):
        spec = self.autoscaler["spec"]
        target = spec["scaleTargetRef"]
        self.assertEqual((target["apiVersion"], target["kind"], target["name"]),
                         ("apps/v1", "Deployment", self.deployment["metadata"]["name"]))
        self.assertGreaterEqual(spec["minReplicas"], 2)
        self.assertGreater(spec["maxReplicas"], spec["minReplicas"])
        resources = [m["resource"]["name"] for m in spec["metrics"] if m["type"] == "Resource"]
        self.assertEqual(resources, ["cpu"])
        # Utilisation is a share of the request, which must therefore be set.
        self.assertIn("cpu", self.container["resources"]["requests"])

    def testDisruptionBudgetCoversThePodsAndLeavesSomeUp(self):
        spec = self.budget["spec"]
        self.assertLessEqual(spec["selector"]["matchLabels"].items(), self.podLabels.items(),
                             "the budget's selector must match the pods, or it protects none")
        self.assertEqual(spec.get("maxUnavailable"), 1)
        self.assertLess(spec["maxUnavailable"], self.autoscaler["spec"]["minReplicas"])

    def testPodsSpreadOverNodes(self):
        constraints = self.podSpec["topologySpreadConstraints"]
        keys = [c["topologyKey"] for c in constraints]
        self.assertIn("kubernetes.io/hostname", keys)
        for constraint in constraints:
            with self.subTest(topologyKey=constraint["topologyKey"]):
                selector = constraint["labelSelector"]["matchLabels"]
                self.assertLessEqual(selector.items(), self.podLabels.items(),
                                     "a spread over other pods' labels spreads nothing")

    def testEnvironmentNamesTheContainerPort(self):
        env = {e["name"]: e for e in self.container.get("env", [])}
        self.assertIn("BACKEND_PORT", env)
        value = env["BACKEND_PORT"].get("value")
        # The API rejects a bare number: env values are strings.
        self.assertIsInstance(value, str)
        self.assertEqual(int(value), self.port)

    def testProbesHitClockOnTheContainerPort(self):
        for probe in ("startupProbe", "readinessProbe", "livenessProbe"):
            with self.subTest(probe=probe):
                get = self.container[probe]["httpGet"]
                self.assertEqual(get["path"], "/clock")
                self.assertEqual(resolvePort(get["port"], self.container), self.port)
                self.assertNotEqual(get.get("scheme", "HTTP"), "HTTPS")

    def testResourcesRequestedWithinLimits(self):
        resources = self.container["resources"]
        for name in ("cpu", "memory"):
            with self.subTest(resource=name):
                request = quantity(resources["requests"][name])
                limit = quantity(resources["limits"][name])
                self.assertGreater(request, 0)
                self.assertLessEqual(request, limit)

    def testSecurityContext(self):
        pod = self.podSpec.get("securityContext", {})
        own = self.container["securityContext"]
        merged = {**pod, **own}
        self.assertIs(merged.get("runAsNonRoot"), True)
        self.assertIs(own.get("readOnlyRootFilesystem"), True)
        self.assertIs(own.get("allowPrivilegeEscalation"), False)
        if "runAsUser" in merged:
            self.assertNotEqual(merged["runAsUser"], 0)
            self.assertEqual(merged["runAsUser"], dockerfileUser(),
                             "runAsUser should be the image's USER")

    def testServiceForwardsToTheContainerPort(self):
        self.assertEqual(self.service["kind"], "Service")
        spec = self.service["spec"]
        self.assertLessEqual(spec["selector"].items(), self.podLabels.items(),
                             "the Service's selector must match the pods, or it has no endpoints")
        ports = spec["ports"]
        self.assertEqual(len(ports), 1)
        self.assertEqual(ports[0]["port"], 80)
        target = ports[0].get("targetPort", ports[0]["port"])
        self.assertEqual(resolvePort(target, self.container), self.port)

    def testImageAndUnitUseTheSamePort(self):
        dockerfile = (deployDir / "Dockerfile").read_text()
        self.assertEqual(re.findall(r"^EXPOSE\s+(\d+)", dockerfile, re.M), [str(self.port)])
        self.assertEqual(re.findall(r"^ENV\s+BACKEND_PORT=(\S+)", dockerfile, re.M),
                         [str(self.port)])
        unit = (deployDir / "backend.service").read_text()
        self.assertEqual(re.findall(r"^Environment=BACKEND_PORT=(\S+)", unit, re.M),
                         [str(self.port)])
        # The start-up line prints BACKEND_PORT, and under systemd the server
        # listens on the socket unit's port: the two must agree as shipped.
        socket = (deployDir / "backend.socket").read_text()
        self.assertEqual(re.findall(r"^ListenStream=(\S+)", socket, re.M), [str(self.port)])
        default = (deployDir / "backend.default").read_text()
        self.assertEqual(re.findall(r"^BACKEND_PORT=(\S*)", default, re.M), [str(self.port)])

    def testStopsLeaveTheDrainItsDeadline(self):
        # The kubelet runs preStop, then sends the stop signal, then waits out
        # what is left of the grace period before SIGKILL.
        preStop = self.container["lifecycle"]["preStop"]["sleep"]["seconds"]
        grace = self.podSpec["terminationGracePeriodSeconds"]
        self.assertGreater(grace, preStop + drainDeadlineSeconds)
        for image in ("Dockerfile", "Containerfile"):
            with self.subTest(image=image):
                text = (deployDir / image).read_text()
                self.assertEqual(re.findall(r"^STOPSIGNAL\s+(\S+)", text, re.M), ["SIGQUIT"])
        unit = (deployDir / "backend.service").read_text()
        self.assertEqual(re.findall(r"^KillSignal=(\S+)", unit, re.M), ["SIGQUIT"])
        timeouts = re.findall(r"^TimeoutStopSec=(\d+)s?$", unit, re.M)
        self.assertEqual(len(timeouts), 1)
        self.assertGreater(int(timeouts[0]), drainDeadlineSeconds)


class Kustomization(unittest.TestCase):
    """kubectl apply -k deploy/k8s: every manifest, and the image set in one
    place, which kustomize edit set image rewrites."""

    # The fields of a kustomize image entry.
    imageFields = {"name", "newName", "newTag", "digest"}

    @classmethod
    def setUpClass(cls):
        cls.kustomization = loadOne("kustomization.yaml")
        cls.deployment = loadOne("deployment.yaml")

    def testListsEveryManifest(self):
        self.assertEqual(self.kustomization["apiVersion"], "kustomize.config.k8s.io/v1beta1")
        self.assertEqual(self.kustomization["kind"], "Kustomization")
        manifests = sorted(p.name for p in (deployDir / "k8s").glob("*.yaml")
                           if p.name != "kustomization.yaml")
        self.assertEqual(sorted(self.kustomization["resources"]), manifests)

    def testSetsTheDeploymentsImage(self):
        images = self.kustomization["images"]
        self.assertEqual(len(images), 1)
        entry = images[0]
        self.assertLessEqual(entry.keys(), self.imageFields)
        containers = self.deployment["spec"]["template"]["spec"]["containers"]
        self.assertEqual(len(containers), 1)
        image = containers[0]["image"]
        name, _, tag = image.rpartition(":")
        # kustomize matches an entry by the image's name without its tag.
        self.assertEqual(entry["name"], name)
        # A placeholder no cluster can pull by accident, with a registry host.
        self.assertEqual(name.split("/")[0], "registry.example.com")
        version = re.search(r"^project\(backend VERSION ([0-9.]+)",
                            (repoDir / "CMakeLists.txt").read_text(), re.M).group(1)
        self.assertEqual(entry.get("newTag"), version)
        self.assertEqual(tag, version)


def dockerfileUser():
    users = re.findall(r"^USER\s+(\d+)(?::\d+)?\s*$",
                       (deployDir / "Dockerfile").read_text(), re.M)
    if not users:
        raise AssertionError("the Dockerfile's USER must be numeric")
    return int(users[-1])


class NginxExample(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = nginxParse((deployDir / "nginx" / "backend.conf").read_text())
        cls.upstreams = {args[0]: sub for args, sub in directives(cls.top, "upstream")}

    def proxyLocations(self):
        """(levels, upstream block) for every location that proxies to an upstream."""
        found = []
        for _, server in directives(self.top, "server"):
            for _, location in directives(server, "location"):
                for args, _ in directives(location, "proxy_pass"):
                    match = re.fullmatch(r"http://([^/:]+)/?", args[0])
                    if match and match.group(1) in self.upstreams:
                        found.append(([self.top, server, location],
                                      self.upstreams[match.group(1)]))
        return found

    def testUpstreamIsTheBackendWithAPool(self):
        self.assertTrue(self.upstreams, "no upstream block")
        for name, block in self.upstreams.items():
            with self.subTest(upstream=name):
                servers = [args[0] for args, _ in directives(block, "server")]
                self.assertEqual(servers, ["127.0.0.1:5050"])
                pools = [args for args, _ in directives(block, "keepalive")]
                self.assertEqual(len(pools), 1, "keepalive sets the pool of idle connections")
                self.assertGreater(int(pools[0][0]), 0)

    def testLocationsKeepUpstreamConnectionsAlive(self):
        locations = self.proxyLocations()
        self.assertTrue(locations, "no location proxies to the upstream")
        for levels, _ in locations:
            with self.subTest(proxyPass=effective(levels, "proxy_pass")):
                self.assertEqual(effective(levels, "proxy_http_version"), [["1.1"]])
                headers = {args[0].lower(): args[1:] for args in
                           effective(levels, "proxy_set_header")}
                self.assertEqual(headers.get("connection"), [""],
                                 'Connection must be cleared ("") where headers are set')

    def testTimeoutsAreExplicit(self):
        # The backend has no time limits, so the proxy's must be deliberate.
        locations = self.proxyLocations()
        self.assertTrue(locations, "no location proxies to the upstream")
        for levels, _ in locations:
            for name in ("proxy_connect_timeout", "proxy_read_timeout", "proxy_send_timeout"):
                with self.subTest(directive=name):
                    self.assertEqual(len(effective(levels, name)), 1, f"{name} is not set")
        for _, server in directives(self.top, "server"):
            for name in ("client_header_timeout", "client_body_timeout", "send_timeout"):
                with self.subTest(directive=name):
                    self.assertTrue(effective([self.top, server], name), f"{name} is not set")


if __name__ == "__main__":
    unittest.main(verbosity=2)
