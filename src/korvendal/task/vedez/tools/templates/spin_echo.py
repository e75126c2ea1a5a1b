# Spin echo: Ramsey's sequence with a refocusing pi pulse in the middle of the delay.
# Run by the workflow tool set through `vedez run`; the wrappers hand every
# variable below as key=value, and the injected values replace these defaults.
stage = VAR(1)
qubits = VAR(['Q0', 'Q1'])
delta = VAR(200000.0)
delay = VAR(4e-05)
scale = VAR(20)
__timeout__ = 604800
# The tool runs this one experiment: dependencies belong to the lab's own
# code directory, not to the tool set.
depends = []
calibrate = builtin('korvendal.task.vedez.spin_echo.calibrate')
analyze = builtin('korvendal.task.vedez.spin_echo.analyze')
