# Imported by sanitizer_leaks (main.cpp): its top level runs our code during
# its import, as a user's tool module or configuration module can. The
# import of sanitizer_leaks runs that embedded module's set-up.
import sanitizer_leaks

sanitizer_leaks.leak_at_import()
