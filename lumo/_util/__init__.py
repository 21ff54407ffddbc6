"""Small helpers every layer uses: argument checks, array conversions, background
imports, progress bars, notebook summaries and the figures' palette."""
