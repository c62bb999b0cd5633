"""A plot target that records what is drawn into it: the operations the ADC
driver's drawers use (``clf``, ``plot``, ``scatter``, ``legend``, ``show``,
``savefig``), each kept as ``(name, args, kwargs)`` in ``calls``::

    target = RecordingTarget()
    link.raw_mode_draw(data, fig=target, channel=[0, 2], legend_parameters={})
    target.names()      # ["plot", "plot", "legend"]
    target.labels()     # ["channel=0", "channel=2"]
"""


class RecordingTarget:
    def __init__(self):
        self.calls = []

    def _record(self, name, args, kwargs):
        self.calls.append((name, args, dict(kwargs)))

    def clf(self, *args, **kwargs):
        self._record("clf", args, kwargs)

    def plot(self, *args, **kwargs):
        self._record("plot", args, kwargs)

    def scatter(self, *args, **kwargs):
        self._record("scatter", args, kwargs)

    def legend(self, *args, **kwargs):
        self._record("legend", args, kwargs)

    def show(self, *args, **kwargs):
        self._record("show", args, kwargs)

    def savefig(self, *args, **kwargs):
        self._record("savefig", args, kwargs)

    def names(self):
        return [c[0] for c in self.calls]

    def labels(self):
        return [c[2].get("label") for c in self.calls if c[0] in ("plot", "scatter")]
