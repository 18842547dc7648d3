"""Figures laid out in inches from what they hold (no layout search), drawn off pyplot, saved whole."""
import os

LARGEST = 16.0  # inches each way: readable on a screen, at most 1920 pixels at the saved 120 dpi
DPI = 120
RASTERISE_ABOVE = 1000  # points in one scatter: past this a vector file holds them as one image


def _matplotlib():
    try:
        import matplotlib
    except ImportError as error:
        raise ImportError("plots need matplotlib: pip install 'kestrov[plots]'") from error
    return matplotlib


LONGEST_NAME = 32  # characters of a name on an axis; the rest would only take the panels' room


def short(names):
    """Names as an axis shows them: past LONGEST_NAME characters, cut with an ellipsis."""
    return [n if len(n) <= LONGEST_NAME else n[:LONGEST_NAME - 1] + "\u2026" for n in map(str, names)]


def text_inches(texts, fontsize):
    """A safe width of the longest text: DejaVu Sans averages under 0.62 em a character."""
    longest = max((len(str(t)) for t in texts), default=0)
    return longest * fontsize * 0.62 / 72.0


def grid(rows, columns, panel, left=0.8, right=0.3, bottom=0.6, top=0.5, wgap=0.7, hgap=0.7):
    """A figure of rows x columns panels, each panel=(width, height) inches, with margins and gaps in
    inches; the panels shrink so that the figure stays within LARGEST inches each way. Returns the
    figure, its subplot parameters set to that layout (fig.add_subplot(rows, columns, ...) places panels
    on it). The figure is outside pyplot: no backend chosen for the caller's session, nothing left
    registered if drawing fails."""
    _matplotlib()
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    # Shrunk alike both ways: a square heatmap's cell stays square, with no gap its aspect would leave.
    shrink = min(1.0, (LARGEST - left - right - (columns - 1) * wgap) / (columns * panel[0]),
                 (LARGEST - bottom - top - (rows - 1) * hgap) / (rows * panel[1]))
    width, height = max(0.5, panel[0] * shrink), max(0.5, panel[1] * shrink)
    size = (left + right + columns * width + (columns - 1) * wgap, bottom + top + rows * height + (rows - 1) * hgap)
    fig = Figure(figsize=size)
    FigureCanvasAgg(fig)
    fig.subplots_adjust(left=left / size[0], right=1 - right / size[0], bottom=bottom / size[1],
                        top=1 - top / size[1], wspace=wgap / width, hspace=hgap / height)
    return fig


def panels(rows, columns, panel, **margins):
    """grid's figure and its rows x columns array of axes."""
    fig = grid(rows, columns, panel, **margins)
    return fig, fig.subplots(rows, columns, squeeze=False)


def colorbar(fig, image, label, right, gap=0.15, width=0.18):
    """A colour bar in the right margin (right: that margin in inches), gap inches past the panels, over
    the panels' height."""
    fig_width, _ = fig.get_size_inches()
    layout = fig.subplotpars
    x = 1 - (right - gap) / fig_width
    bar = fig.add_axes((x, layout.bottom, width / fig_width, layout.top - layout.bottom))
    return fig.colorbar(image, cax=bar, label=label)


def save(fig, path):
    """The PNG (or whatever path's extension names) written whole: to a temporary file beside path,
    then renamed over it, so that a failed draw leaves no half-written file."""
    path = os.fspath(path)
    directory, name = os.path.split(path)
    temporary = os.path.join(directory, ".%s.%d.part" % (name, os.getpid()))
    extension = os.path.splitext(name)[1][1:].lower() or None
    try:
        fig.savefig(temporary, dpi=DPI, format=extension or "png")
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)
