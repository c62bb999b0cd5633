"""Session settings shared by every test file: Matplotlib draws headless (Agg)
before pyplot is first imported anywhere."""
import os

os.environ["MPLBACKEND"] = "Agg"
