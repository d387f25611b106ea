"""The server's configuration: a TOML file, every key optional.

    [server]
    host = "127.0.0.1"
    port = 2088
    system = "lab"              # the administrator's system, made on the first start
    log_level = "debug"         # debug, info, warning, error or critical
    max_connections = 64        # logged-in connections at once
    anonymous_connections = 64  # connections not logged in yet (the oldest idle one makes room)
    login_timeout = 5.0         # s a new connection has to log in, TLS handshake included
    idle_timeout = 300.0        # s a silent client stays connected
    max_frame = 16              # MiB of one request or reply
    max_waiting = 1000          # tasks one user may have waiting or running
    certfile = ""               # PEM files: with a certificate the server speaks only TLS;
    keyfile = ""                #   its key (if not in the certificate's file);
    cafile = ""                 #   with a CA, it serves only clients showing a certificate it issued

    [database]
    url = ""                    # "postgresql://user@host:port/db" shares the index, accounts and
                                #   journal of several servers; "" keeps them in home/checkpoint.db

    [storage]                   # where the tasks' data go; "" keeps them in home/dat (HDF5)
    url = ""                    # "s3://bucket/prefix": Zarr stores in that bucket, under that prefix
    endpoint_url = ""           # an S3-compatible service, "http://127.0.0.1:9000"; "" for AWS
    region = ""                 # "eu-west-1"; "" for the AWS variables' (or the service's) own
    access_key_id = ""          # credentials; "" for the usual AWS sources (AWS_ACCESS_KEY_ID and
    secret_access_key = ""      #   AWS_SECRET_ACCESS_KEY, ~/.aws/credentials, a role)

    [limits]
    submits_per_minute = 120    # tasks one user may submit in any minute
    stored_mib = 1024           # MiB one user's tasks may keep: bodies, results and data
    tasks_in_memory = 200       # ended tasks kept in memory; older ones are read back from the files
    registry_value_mib = 1      # MiB of one registry value (in its checkpoint image or JSON)
    registry_mib = 64           # MiB of one system's registry (in its checkpoint image)

    [pipeline]
    stages = ["zento.device.stages:Compiler", "zento.device.stages:Device"]   # "module:Class", in order
    step_timeout = 60.0         # s without a result before a running task fails
    channels = ["Q0", "Q1"]     # an instrument stage's channels (zento.device.instrument)
    [pipeline.instruments.awg]  # the instruments of an instrument stage: VISA address, time-out
    address = "TCPIP::127.0.0.1::5025::SOCKET"
    timeout = 5.0

    [device]                    # the simulated chip's truth (zento.device.chip)
    seed = 0
    [device.qubits.Q0]
    frequency = 5.1032e9

    [initial.Q0]                # a new system's first guesses (zento.experiments.layout)
    pi_amp = 0.45

Each stage service is built with the whole configuration as its one argument (an instrument
stage also with the server's TaskEnds); a stage with a `check_config` class method checks its part."""
import importlib
import ipaddress
import os
import re
import tomllib
from urllib.parse import urlsplit

from orvane.service import Service

from zento.checks import integer, known_keys, number, plain_name
from zento.experiments.layout import initial_registry
from zento.protocol import DEFAULT_PORT

TLS_FILES = ("certfile", "keyfile", "cafile")
STAGE_KEYS = {"pipeline": ("instruments", "channels")}   # what the stages' own check_config reads
DATABASE_SCHEMES = ("postgresql://", "postgres://")
BUCKET = re.compile(r"[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]")        # the names S3 gives buckets
KEY_LEVEL = re.compile(r"[A-Za-z0-9!_.*'()-]{1,255}")           # the characters safe in any object key
PREFIX_BYTES = 512          # leaves room in S3's 1024-byte keys for the stores' own names
REGION = re.compile(r"[a-z0-9-]{1,64}")
LOG_LEVELS = {"debug": 10, "info": 20, "warning": 30, "error": 40, "critical": 50}
DEFAULTS = {
    "server": {"host": "127.0.0.1", "port": DEFAULT_PORT, "system": "lab", "log_level": "debug",
               "max_connections": 64, "anonymous_connections": 64, "login_timeout": 5.0,
               "idle_timeout": 300.0, "max_frame": 16, "max_waiting": 1000,
               "certfile": "", "keyfile": "", "cafile": ""},
    "database": {"url": ""},
    "storage": {"url": "", "endpoint_url": "", "region": "", "access_key_id": "", "secret_access_key": ""},
    "limits": {"submits_per_minute": 120, "stored_mib": 1024, "tasks_in_memory": 200, "registry_value_mib": 1,
               "registry_mib": 64},
    "pipeline": {"stages": ["zento.device.stages:Compiler", "zento.device.stages:Device"], "step_timeout": 60.0},
    "device": {},
    "initial": {},
}


class ConfigError(ValueError):
    """A configuration the server cannot start with."""


def load(path=None, **overrides):
    """The configuration of the file at `path` (None: the defaults), with the server keys given
    in `overrides` (those not None) taking precedence, checked whole."""
    given = {}
    if path is not None:
        try:
            with open(path, "rb") as file:
                given = tomllib.load(file)
        except (OSError, tomllib.TOMLDecodeError) as error:
            raise ConfigError(f"cannot read the configuration {path}: {error}") from None
    try:
        known_keys("configuration", given, DEFAULTS, "section")
        config = {section: {**defaults, **_table(section, given.get(section, {}))}
                  for section, defaults in DEFAULTS.items()}
        config["server"].update({key: value for key, value in overrides.items() if value is not None})
        _check(config)
    except ValueError as error:
        raise ConfigError(str(error)) from None
    return config


def _table(section, value):
    if not isinstance(value, dict):
        raise ValueError(f"[{section}] must be a table, got {value!r}")
    if section in ("server", "database", "storage", "limits", "pipeline"):
        known_keys(f"[{section}]", value, {*DEFAULTS[section], *STAGE_KEYS.get(section, ())})
    return value


def _check(config):
    server, pipeline = config["server"], config["pipeline"]
    if not isinstance(server["host"], str) or not server["host"]:
        raise ValueError(f"server host must be an address, got {server['host']!r}")
    integer("server port", server["port"], 0, 65535)
    plain_name("server system", server["system"])
    if server["log_level"] not in LOG_LEVELS:
        raise ValueError(f"server log_level must be one of {list(LOG_LEVELS)}, got {server['log_level']!r}")
    integer("server max_connections", server["max_connections"], 1, 4096)
    integer("server anonymous_connections", server["anonymous_connections"], 1, 4096)
    number("server login_timeout", server["login_timeout"], 0.1, 600.0)
    number("server idle_timeout", server["idle_timeout"], 1.0, 86400.0)
    integer("server max_frame", server["max_frame"], 1, 1024)
    integer("server max_waiting", server["max_waiting"], 1, 1_000_000)
    _check_tls(server)
    url = config["database"]["url"]
    if not isinstance(url, str) or url and not url.startswith(DATABASE_SCHEMES):
        raise ValueError(f"database url must be '' or begin with {' or '.join(DATABASE_SCHEMES)}, got {url!r}")
    _check_storage(config["storage"])
    _check_limits(config["limits"])
    number("pipeline step_timeout", pipeline["step_timeout"], 1.0, 86400.0)
    for stage in stage_classes(config):
        if hasattr(stage, "check_config"):
            stage.check_config(config)
    initial_registry(config)  # checks the device's qubits too


def _check_storage(storage):
    """Checks the [storage] table; its url loses any trailing "/"."""
    for key, value in storage.items():
        if not isinstance(value, str):
            raise ValueError(f"storage {key} must be a text, got {value!r}")
    url = storage["url"] = storage["url"].rstrip("/")
    if url:
        _check_storage_url(url)
    elif any(storage.values()):
        raise ValueError("storage endpoint_url, region and the credentials need a storage url (s3://bucket/prefix)")
    endpoint = urlsplit(storage["endpoint_url"])
    if storage["endpoint_url"] and (endpoint.scheme not in ("http", "https") or not endpoint.hostname):
        raise ValueError(f"storage endpoint_url must be an http:// or https:// address, got {storage['endpoint_url']!r}")
    if storage["region"] and not REGION.fullmatch(storage["region"]):
        raise ValueError(f"storage region must be a region name such as 'eu-west-1', got {storage['region']!r}")
    if bool(storage["access_key_id"]) != bool(storage["secret_access_key"]):
        raise ValueError("storage access_key_id and secret_access_key go together: give both, or neither "
                         "to take them from the AWS environment variables")


def _check_storage_url(url):
    scheme, _, rest = url.partition("://")
    if scheme != "s3" or not rest:
        raise ValueError(f"storage url must read s3://bucket/prefix (object storage over S3; leave it empty for "
                         f"local disk), got {url!r}")
    bucket, _, prefix = rest.partition("/")
    if not BUCKET.fullmatch(bucket) or ".." in bucket or _is_address(bucket):
        raise ValueError(f"storage url: {bucket!r} is no bucket name (3 to 63 lower-case letters, digits, dots "
                         f"and hyphens, beginning and ending with a letter or digit, not an IP address)")
    for level in prefix.split("/") if prefix else ():
        if level in (".", "..") or not KEY_LEVEL.fullmatch(level):
            raise ValueError(f"storage url: prefix level {level!r} of {url!r} must be a plain name (letters, "
                             f"digits and !_.*'()-, not '.' or '..', no empty level)")
    if len(prefix.encode()) > PREFIX_BYTES:
        raise ValueError(f"storage url: the prefix must not exceed {PREFIX_BYTES} bytes")


def _is_address(name):
    try:
        ipaddress.ip_address(name)
        return True
    except ValueError:
        return False


def _check_limits(limits):
    integer("limits submits_per_minute", limits["submits_per_minute"], 1, 1_000_000)
    number("limits stored_mib", limits["stored_mib"], 0.001, 1 << 30)
    integer("limits tasks_in_memory", limits["tasks_in_memory"], 1, 1_000_000)
    number("limits registry_value_mib", limits["registry_value_mib"], 0.001, 1024)
    number("limits registry_mib", limits["registry_mib"], 0.001, 1 << 20)
    if limits["registry_value_mib"] > limits["registry_mib"]:
        raise ValueError("limits registry_value_mib must not exceed registry_mib")


def mib(value):
    """Bytes of a size in MiB."""
    return int(value * (1 << 20))


def _check_tls(server):
    for key in TLS_FILES:
        name = server[key]
        if not isinstance(name, str):
            raise ValueError(f"server {key} must be a file name, got {name!r}")
        if name and not os.path.isfile(name):
            raise ValueError(f"server {key} {name!r} is not a file")
    if not server["certfile"] and (server["keyfile"] or server["cafile"]):
        raise ValueError("server keyfile and cafile need a certfile: TLS starts with the server's certificate")


def tls_files(server):
    """The TLS files of the server settings as kybo.Server takes them (None for none)."""
    return {key: server[key] or None for key in TLS_FILES}


def stage_classes(config):
    """The stage services the configuration names, in pipeline order."""
    names = config["pipeline"]["stages"]
    if not isinstance(names, list) or not names:
        raise ValueError(f"pipeline stages must be a non-empty list of 'module:Class', got {names!r}")
    return [_service(name) for name in names]


def _service(name):
    module, _, attribute = name.partition(":") if isinstance(name, str) else ("", "", "")
    if not module or not attribute:
        raise ValueError(f"pipeline stage {name!r} must read 'module:Class'")
    try:
        found = getattr(importlib.import_module(module), attribute)
    except (ImportError, AttributeError) as error:
        raise ValueError(f"pipeline stage {name!r} cannot be loaded: {error}") from None
    if not (isinstance(found, type) and issubclass(found, Service)):
        raise ValueError(f"pipeline stage {name!r} is not a stage service (a Service subclass)")
    return found
