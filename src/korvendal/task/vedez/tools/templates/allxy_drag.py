# DRAG coefficient scan (AllXY).
# Run by the workflow tool set through `vedez run`; the wrappers hand every
# variable below as key=value, and the injected values replace these defaults.
qubits = VAR(['Q0', 'Q1'])
lamb = VAR([-0.5, 0.5])
stage = VAR(1)
N_repeat = VAR(1)
pulsePair = VAR([0, 1])
__timeout__ = 604800
# The tool runs this one experiment: dependencies belong to the lab's own
# code directory, not to the tool set.
depends = []
calibrate = builtin('razud_templates.allxy_drag.calibrate')
analyze = builtin('razud_templates.allxy_drag.analyze')
