"""The metadata program: the area fetch (area_fetch) and the session side (projects, imports, processing steps and
shapes).

fetch.py hands every request that carries an "action" to actions.run() and every other one to area_fetch.
"""
