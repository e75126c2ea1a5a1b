# Qubit spectroscopy against the drive frequency.
# Run by the workflow tool set through `vedez run`; the wrappers hand every
# variable below as key=value, and the injected values replace these defaults.
qubits = VAR(['Q0', 'Q1'])
drive_amp = VAR(0.04)
duration = VAR(4e-05)
freq = VAR([3.8e9, 3.82e9])
from_idle = VAR(True)
absolute = VAR(True)
build_dependencies = VAR(False)
signal = VAR('iq_avg')
__timeout__ = 604800
# With build_dependencies the idle and isolation biases come first.
depends = builtin('razud_templates.spectrum.depends')
calibrate = builtin('razud_templates.spectrum.calibrate')
analyze = builtin('razud_templates.spectrum.analyze')
