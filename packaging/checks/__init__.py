"""The wheel checks, run as modules of this package (python -m checks.NAME) with the project's folder
and packaging/ on PYTHONPATH: scripts/wheel runs check_static, scripts/check-wheels check_wheels."""
