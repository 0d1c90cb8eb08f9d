"""A test body that runs in a fresh interpreter but still lives apart from
its test (tests/test_pool.py names it: support.scenario_result), run as
fresh_interpreter.py runs a test file's functions. Every other such body is
beside its test."""


def peer_on_numpys_own_module():
    """Before any ondulix call, with every warning an error: the pool's
    lookup finds nothing, then a peer's registry on numpy._core.multiarray,
    without touching the numpy.core shim, which would warn."""
    import warnings

    warnings.simplefilter("error")
    import numpy._core.multiarray as core
    import numpy.core.multiarray as shim

    from ondulix_pool import borrow_registry
    from registry_access import PeerRegistry

    before = borrow_registry.published_capsule()
    peer = PeerRegistry()
    setattr(core, borrow_registry.ATTRIBUTE, peer.capsule)
    return [
        before is None,
        borrow_registry.published_capsule() is peer.capsule,
        borrow_registry.ATTRIBUTE in vars(shim),
    ]
