"""Installation and board configuration.

Boards are described in a TOML file that the user edits (see
``examples/boards.toml``). The file is found through the environment variable
``TARN_BOARDS_FILE``; without it, ``~/.config/tarn/boards.toml``. Another file
can be chosen from a program with :func:`use_file`.

A file named by ``TARN_BOARDS_FILE`` must exist (a ``ConfigError`` names the
variable and the path otherwise). With no file at the default location, the
installation-wide lookups answer their defaults
(``QueryTarnVersion`` "v7", ``QueryTarnMaxJTIndex`` 255, no default
interface) and every per-board lookup answers as for an unknown board (None),
so offline work such as compiling a sequence needs no file.

A board table must hold the keys its transport has no other source for: a
board reached over UDP (``socket_type = "datagramport"``, or any board of a
"v9" installation) needs ``ip`` and ``port``; otherwise the file is refused
with a ``ConfigError`` naming the board and the missing key.

The file is read again whenever its path, size or modification time changes.
All lookups are safe to call from several threads at once.
"""
import os
import re
import threading
import tomllib

__all__ = [
    "ConfigError", "use_file", "config_path", "reload",
    "QueryTarnVersion", "QueryTarnMaxJTIndex", "GetNetif", "GetNetifIP",
    "QueryHostChannels", "QueryHostSamplerate", "QueryHostPeriod", "QueryHostDelay",
    "QueryHostSocketType", "QueryHostMac", "QueryHostIp", "QueryHostPort",
    "QueryHostNetIface", "QueryHostNetIfaceIP", "QueryTransparent",
]

ENV_VAR = "TARN_BOARDS_FILE"
DEFAULT_PATH = os.path.join("~", ".config", "tarn", "boards.toml")
DEFAULTS = {"version": "v7", "max_jt_index": 255, "netif": None, "netif_ip": None}

# Keys a [boards.<host>] table may hold, with the lookup that answers them.
BOARD_KEYS = {
    "channels": "QueryHostChannels",
    "samplerate": "QueryHostSamplerate",
    "period": "QueryHostPeriod",
    "delay": "QueryHostDelay",
    "socket_type": "QueryHostSocketType",
    "mac": "QueryHostMac",
    "ip": "QueryHostIp",
    "port": "QueryHostPort",
    "netif": "QueryHostNetIface",
    "netif_ip": "QueryHostNetIfaceIP",
    "relay": "QueryTransparent",
}


# Expected value kinds of the keys, for clear errors on a mistyped file.
_NUMBER = (int, float)
_BOARD_TYPES = {
    "channels": (int,),
    "samplerate": _NUMBER,
    "period": _NUMBER,
    "delay": _NUMBER,
    "socket_type": (str,),
    "mac": (str,),
    "ip": (str,),
    "port": (int,),
    "netif": (str,),
    "netif_ip": (str,),
    "relay": (str,),
}
_KIND_NAMES = {(int,): "an integer", _NUMBER: "a number", (str,): "text"}
_MAC_RE = re.compile(r"[0-9A-Fa-f]{2}([:-])[0-9A-Fa-f]{2}(\1[0-9A-Fa-f]{2}){4}")


class ConfigError(ValueError):
    """The boards file cannot be read or is malformed."""


class _State:
    def __init__(self, path, stamp, installation, boards, relays):
        self.path = path
        self.stamp = stamp
        self.installation = installation
        self.boards = boards
        self.relays = relays


_lock = threading.Lock()
_state = None
_explicit_path = None


def use_file(path):
    """Use this boards file from now on (None: back to the environment/default)."""
    global _explicit_path, _state
    with _lock:
        _explicit_path = None if path is None else os.fspath(path)
        _state = None


def _source():
    """(path, from_environment) of the boards file in use."""
    if _explicit_path:
        return os.path.expanduser(_explicit_path), False
    named = os.environ.get(ENV_VAR)
    if named:
        return os.path.expanduser(named), True
    return os.path.expanduser(DEFAULT_PATH), False


def config_path():
    """The path of the boards file in use (it need not exist)."""
    return _source()[0]


def reload():
    """Forget what was read; the next lookup reads the file again."""
    global _state
    with _lock:
        _state = None


def _udp_board(version, record):
    """True when the board link reaches this board over UDP (DatagramPort)."""
    return version == "v9" or record.get("socket_type") == "datagramport"


# Keys of a UDP board that nothing else can supply (the host interface's
# address may also come from the installation or from the caller's options).
UDP_KEYS = ("ip", "port")


def _norm_mac(text):
    return str(text).strip().lower().replace("-", ":")


def _parse(path, data):
    def fault(msg):
        return ConfigError("boards file " + path + ": " + msg)

    unknown = set(data) - {"installation", "boards"}
    if unknown:
        raise fault("unknown top-level key(s): " + ", ".join(sorted(unknown)))
    inst = dict(DEFAULTS)
    section = data.get("installation", {})
    if not isinstance(section, dict):
        raise fault("[installation] must be a table")
    for key, value in section.items():
        if key not in DEFAULTS:
            raise fault("unknown key in [installation]: " + key)
        inst[key] = value
    if not isinstance(inst["version"], str):
        raise fault("installation.version must be text such as \"v7\"")
    if isinstance(inst["max_jt_index"], bool) or not isinstance(inst["max_jt_index"], int):
        raise fault("installation.max_jt_index must be an integer (255 or 2047)")
    boards = data.get("boards", {})
    if not isinstance(boards, dict):
        raise fault("[boards] must hold one table per host name")
    for key in ("netif", "netif_ip"):
        if inst[key] is not None and not isinstance(inst[key], str):
            raise fault("installation." + key + " must be text")
    relays = {}
    owners = {}
    for host, record in boards.items():
        if not isinstance(record, dict):
            raise fault("[boards." + host + "] must be a table")
        for key, value in record.items():
            if key not in BOARD_KEYS:
                raise fault("unknown key in [boards." + host + "]: " + key)
            kinds = _BOARD_TYPES[key]
            if isinstance(value, bool) or not isinstance(value, kinds):
                raise fault("boards." + host + "." + key + " must be " + _KIND_NAMES[kinds])
        for key in ("mac", "relay"):
            value = record.get(key)
            if value is not None and not _MAC_RE.fullmatch(value):
                raise fault("boards." + host + "." + key + " must be a MAC address such as "
                            "\"00:1a:2b:3c:4d:5e\" or \"00-1A-2B-3C-4D-5E\", not " + repr(value))
        if _udp_board(inst["version"], record):
            why = ("every board of a \"v9\" installation is reached over UDP" if inst["version"] == "v9"
                   else "socket_type \"datagramport\"")
            for key in UDP_KEYS:
                if key not in record:
                    raise fault("boards." + host + " needs " + key + " (" + why + ")")
        mac = record.get("mac")
        if mac is None:
            continue
        norm = _norm_mac(mac)
        if norm in owners:
            raise fault("boards." + owners[norm] + " and boards." + host
                        + " have the same mac " + repr(mac))
        owners[norm] = host
        if record.get("relay"):
            # the relay node's MAC is handed on as ":"-separated text
            relays[norm] = record["relay"].replace("-", ":")
    return inst, boards, relays


def _load():
    """Current state, reading the file when it changed. Called with _lock held."""
    global _state
    path, named = _source()
    try:
        st = os.stat(path)
        stamp = (st.st_mtime_ns, st.st_size)
    except FileNotFoundError:
        if named:
            # A file the user named on purpose: silently using no boards at
            # all would only show up later as "unknown device name".
            raise ConfigError(ENV_VAR + " names the boards file " + path + ", which does not exist") from None
        stamp = None
    except OSError as exc:
        raise ConfigError("boards file " + path + ": " + str(exc)) from None
    if _state is not None and _state.path == path and _state.stamp == stamp:
        return _state
    if stamp is None:
        _state = _State(path, None, dict(DEFAULTS), {}, {})
        return _state
    # Every failure to read or parse the file is a ConfigError: text that is
    # not UTF-8 (UnicodeDecodeError), nesting too deep for the reader
    # (RecursionError), a file that cannot be read (OSError).
    try:
        with open(path, "rb") as fh:
            data = tomllib.load(fh)
    except UnicodeDecodeError as exc:
        raise ConfigError("boards file " + path + ": not UTF-8 text (" + str(exc) + ")") from None
    except (tomllib.TOMLDecodeError, OSError) as exc:
        raise ConfigError("boards file " + path + ": " + str(exc)) from None
    except RecursionError:
        raise ConfigError("boards file " + path + ": values nested too deeply") from None
    except MemoryError:
        raise ConfigError("boards file " + path + ": too large to read") from None
    inst, boards, relays = _parse(path, data)
    _state = _State(path, stamp, inst, boards, relays)
    return _state


def _installation(key):
    with _lock:
        return _load().installation[key]


def _board(host, key):
    with _lock:
        record = _load().boards.get(host)
        return None if record is None else record.get(key)


# ---- installation-wide lookups -------------------------------------------

def QueryTarnVersion():
    """Protocol generation of the installation ("v5", "v7", "v8", "v9", ...)."""
    return _installation("version")


def QueryTarnMaxJTIndex():
    """Largest jump table entry index of the installation's boards (255 or 2047)."""
    return _installation("max_jt_index")


def GetNetif():
    """Default host interface name, or None."""
    return _installation("netif")


def GetNetifIP():
    """IPv4 address of the default host interface, or None."""
    return _installation("netif_ip")


# ---- per-board lookups (None for an unknown board or an unset key) -----------

def QueryHostChannels(host):
    return _board(host, "channels")


def QueryHostSamplerate(host):
    return _board(host, "samplerate")


def QueryHostPeriod(host):
    return _board(host, "period")


def QueryHostDelay(host):
    return _board(host, "delay")


def QueryHostSocketType(host):
    return _board(host, "socket_type")


def QueryHostMac(host):
    return _board(host, "mac")


def QueryHostIp(host):
    return _board(host, "ip")


def QueryHostPort(host):
    return _board(host, "port")


def QueryHostNetIface(host):
    return _board(host, "netif")


def QueryHostNetIfaceIP(host):
    return _board(host, "netif_ip")


def QueryTransparent(mac):
    """MAC text of the relay node in front of the board with this MAC, or None.

    The board is found by its MAC in any case and with ":" or "-" separators.
    """
    with _lock:
        return _load().relays.get(_norm_mac(mac))
