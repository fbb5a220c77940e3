"""The metadata program's session side: projects, imports, processing steps and shapes.

fetch.py hands every request that carries an "action" to actions.run(); everything else it answers itself.
"""
