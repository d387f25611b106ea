"""How the web app answers: JSON that any browser parses (numpy values as plain ones, numbers that
JSON cannot hold as null), and the server's refusals as HTTP statuses with their text."""
import json
import math

import numpy as np
from starlette.responses import Response

from zento.client.errors import ServerError, Unreachable


def plain(value):
    """The value in JSON's kinds; NaN and the infinities as None."""
    if isinstance(value, dict):
        return {str(key): plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, np.ndarray):
        return plain(value.tolist())
    if isinstance(value, np.generic):
        return plain(value.item())
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


class Json(Response):
    media_type = "application/json"

    def render(self, content):
        return json.dumps(plain(content), separators=(",", ":"), allow_nan=False).encode()


def refusal(error):
    """The HTTP answer to an error of the server or of its connection."""
    if isinstance(error, (Unreachable, ConnectionError, TimeoutError)):
        status = 503
    elif isinstance(error, PermissionError):
        status = 403
    elif isinstance(error, (LookupError, FileNotFoundError)):
        status = 404
    elif isinstance(error, (ValueError, TypeError, ServerError)):
        status = 400
    else:
        status = 500
    text = error.args[0] if isinstance(error, KeyError) and error.args else str(error)
    return Json({"error": str(text) or type(error).__name__}, status)
