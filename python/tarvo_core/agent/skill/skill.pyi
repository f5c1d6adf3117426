import logging
from typing import Any, Dict, List, Optional, Union

from tarvo_core.agent.scenario.scenario import Scenario
from tarvo_core.config.abilitysetup import SkillSchema
from tarvo_core.config.abilitykind import SkillDirector
from tarvo_core.config.runbook import LearningConfig, ModelConfig, ResourcesConfig

logger: logging.Logger

class Skill:
    """@public

    A skill: a name, a kind, an implementation (a teacher, controller or coach class, a
    plugin directory or a remote address) and its options.

    The kind follows from the implementation class when the configuration names none: a teacher makes a learning skill, a controller a programmed one, a coach a coordinated set. `init` resolves a plugin directory or a remote address; the options record (`abilitysetup`) holds the learning, resource and model settings, the spaces and the scenario curriculum. Attributes the skill does not hold read as None.

    Args:
        skill_name (str): the skill's name.
        impl_cls (type | str): the implementation class, a plugin directory, or a remote address starting with "http".
        config (dict | SkillSchema): the skill's description; a mapping is validated into a `SkillSchema`. Defaults to an empty description.
        **kwargs: options written into the options record by `process_kwargs` (for instance `train_batch_size`, `training_cycles`, `fc_layers`, `custom_action_space`, `workers`).

    Raises:
        TypeError: when `skill_name` is not exactly a str.
        pydantic.ValidationError: when `config` does not validate.
        Exception: when the kind cannot be inferred from `impl_cls`.

    Example:
        skill = Skill("reach", ReachTeacher, train_batch_size=64)
        skill.add_scenario({"target": [0, 5]})
        await skill.init()
    """
    init_params: List[Any]
    id: str
    config: SkillSchema
    abilitysetup: Any
    impl_cls: Any
    impl_cls_module: Any
    deps: List[str]
    loaded_from_url: bool
    done_training: bool
    _is_initialized: bool
    def __init__(self, skill_name: str, impl_cls: Any,
                 config: Union[dict, SkillSchema] = {}, **kwargs: Any) -> None: ...
    def process_kwargs(self, **kwargs: Any) -> None:
        """@public

        Write recognised keyword options into the options record.

        The constructor calls it with its extra keywords; it may be called again later. A programmed skill takes no options. Recognised: `train_batch_size` and `training_cycles` (learning settings), `fc_layers` (model), `custom_action_space` (an action space set by hand, kept against the simulator's), and the resource settings `workers`, `learner_workers`, `envs_per_worker`, `num_cpus_per_worker`, `num_gpus_per_worker`, `num_gpus_per_learner_worker` and `num_cpus_per_learner_worker`. Other keywords are ignored.
        """
    def get_type_from_impl_cls(self, impl_cls: Any) -> SkillDirector:
        """The kind of skill an implementation class makes.

        Tested in this order: a `SkillTeacher` subclass gives `SkillDirector.TEACHER`, a `SkillController` subclass `CONTROLLER`, a `SkillCoach` subclass `COORDINATED_SET`. The skill's own state is not used.

        Args:
            impl_cls (type): the implementation class.

        Returns:
            SkillDirector: the inferred kind.

        Raises:
            Exception: "Could not infer the skill type from the implementation class: ..." for any other class.
            TypeError: when `impl_cls` is not a class.
        """
    async def init(self) -> None:
        """@public

        Initialise the skill: load a plugin or take the remote address, and load the model options.

        A coroutine. For a learning kind the model options are settled first (`load_model_options`: a checkpoint address is downloaded and unpacked); then a configured remote address replaces the implementation, or a plugin directory is loaded and its implementation class taken.

        Raises:
            Exception: when a plugin cannot be loaded, or a checkpoint download fails.
        """
    def __enter__(self) -> "Skill": ...
    def __exit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> None: ...
    def add_scenario(self, scenario: Union[Scenario, dict, list]) -> None:
        """@public

        Append one or more scenarios to the skill's curriculum.

        Args:
            scenario (Scenario | dict | list): a `Scenario`, kept as it is; a dictionary, read with `Scenario.from_json`; or a list whose elements are added in order (nested lists too).

        Raises:
            Exception: "Invalid scenario type: <class ...>" for anything else; nothing is added by that call.

        Example:
            skill.add_scenario({"position": [0, 5], "target": 3.0})
        """
    def is_remote(self) -> bool:
        """Whether the skill's implementation runs behind a remote address.

        Returns:
            bool: True when the options' `remote_address` is set and starts with "http".
        """
    def get_remote_address(self) -> str:
        """The address of the skill's remote implementation.

        Returns:
            str: the options' `remote_address`.

        Raises:
            Exception: "Skill '<name>' is not a remote skill, no remote address available" when no address is set.
        """
    def set_impl_cls(self, impl_cls: Any) -> None:
        """Replace the implementation; nothing is checked and the skill's kind stays as it is.

        Args:
            impl_cls (type | str): an implementation class, a plugin directory or a remote address.
        """
    def get_impl_cls(self) -> Any:
        """The implementation: a class, or the plugin directory or remote address it was given as.

        After `init` a plugin is replaced by its loaded class, and a configured remote address by the address.

        Returns:
            type | str: the `impl_cls` attribute.
        """
    def get_impl_cls_instance(self) -> Any:
        """A new instance of the implementation class, built as the skill's kind needs.

        Teachers, controllers and selectors are built with no arguments; the goal-described, coordinated and population kinds get the options' implementation data (`guidance`, `goals`, `constraints`) as keyword arguments. Every call builds a new instance.

        Returns:
            A new teacher, controller or coach object.

        Raises:
            TypeError: when the implementation is not callable (for instance a remote address).
        """
    def set_trainable(self, trainable: Any) -> None:
        """Mark whether the skill is to be trained; `to_dict` reports the value.

        Args:
            trainable: stored as given (normally a bool).
        """
    def to_dict(self) -> Dict[str, Any]:
        """@public

        The skill in a short dictionary form: its id, reward function, scenarios and trainable flag.

        Returns:
            dict: "id", "reward_func" (None unless set), "scenario" (one dictionary of variables per scenario, keyed by position) and "trainable" (None until `set_trainable`).
        """
    def move_to_next_scenario(self) -> None:
        """@public

        Advance the curriculum to the next scenario.

        After the last scenario the position stays on it and the skill is marked done training (`is_done_training`). Each step is logged at info level.
        """
    def get_current_scenario(self) -> Union[None, Scenario]:
        """@public

        The scenario the skill trains on now.

        Returns:
            Scenario or None: the scenario at the current position (the last one once training is done); None when there are no scenarios.

        Raises:
            IndexError: when the stored position lies outside the curriculum.
        """
    def get_scenarios_current_idx(self) -> Any:
        """@public

        The position of the current scenario in the curriculum, counted from 0.

        Returns:
            int: the options' `scenarios_current_idx`, as stored.
        """
    def load(self, options: SkillSchema) -> Optional["Skill"]:
        """@public

        A pretrained skill loaded from the address or directory a description names.

        The address (`options.config.remote_address`) wins over the directory (`options.directory`); with neither, a warning is logged. This skill is not changed.

        Args:
            options (SkillSchema): the description that names where the skill is.

        Returns:
            Skill or None: the skill that `load_from_url` or `load_from_dir` returns; None when nothing names a place.

        Raises:
            AttributeError: when `options` has no `config` or `directory`.
        """
    def get_success_rate(self) -> float:
        """The skill's success rate: always 0.0 for a plain skill.

        Returns:
            float: 0.0.
        """
    @staticmethod
    def load_from_url(url: str) -> None:
        """Does nothing and returns None: a skill is not loaded from an address here.

        Args:
            url (str): the address (not read).

        Returns:
            None
        """
    @staticmethod
    def load_from_dir(directory_or_file: str) -> "Skill":
        """A skill read from its document on disk.

        Args:
            directory_or_file (str): a directory holding "skill.json", or the path of the document itself.

        Returns:
            Skill: the skill that `from_json` builds from the document (not initialised).

        Raises:
            OSError: when the file cannot be opened.
            json.JSONDecodeError: when the file is not JSON.
            TypeError: when the document is not a JSON object.
        """
    def is_teacher(self) -> bool:
        """Whether the skill is taught (learned) rather than programmed.

        Returns:
            bool: True for the teacher, goal-described teacher, selector, goal-described selector, coordinated set and coordinated population kinds.
        """
    def get_scenarios(self) -> List[Scenario]:
        """@public

        The skill's curriculum as scenario objects.

        Returns:
            list[Scenario]: a new list, in order; stored `Scenario` objects come out as themselves, stored records and dictionaries as new objects at every call.
        """
    def is_controller(self) -> bool:
        """Whether the skill is programmed: its kind is `SkillDirector.CONTROLLER`.

        Returns:
            bool
        """
    def set_id(self, id: Any) -> None:
        """Replace the skill's identifier.

        Args:
            id: the new identifier, stored as given.
        """
    def get_id(self) -> str:
        """The skill's identifier: "skill-" and a random UUID, new for every construction unless `set_id` replaced it.

        Returns:
            str
        """
    def set_name(self, name: str) -> None:
        """Rename the skill (the description's name).

        Args:
            name (str): the new name.
        """
    def get_name(self) -> str:
        """The skill's name, as its description holds it.

        Returns:
            str
        """
    def is_done_training(self) -> bool:
        """Whether the skill has finished training (its curriculum has been passed, or another skill's state says so through `update`).

        Returns:
            bool
        """
    def set_configs(self, model_config: ModelConfig, learning_config: LearningConfig,
                    resources_config: ResourcesConfig) -> None:
        """Merge an agent's model, learning and resource settings into the skill's options.

        A record the skill left at its defaults is replaced by the agent's. Otherwise the learning and resource records are merged field by field (a field the skill left at its default takes the agent's value), and of the model record only the layer sizes are taken, when the agent's differ from the default; the checkpoint location never changes here.

        Args:
            model_config (ModelConfig): the agent's model settings.
            learning_config (LearningConfig): the agent's learning settings.
            resources_config (ResourcesConfig): the agent's resource settings.

        Raises:
            pydantic.ValidationError: when a merged record does not validate.
        """
    def set_action_space(self, action_space: Any) -> None:
        """Set the skill's action space, converted to the package's spaces.

        A space that the skill's configuration set by hand (`has_custom_action_space`) is kept; the call then logs a warning and stores nothing.

        Args:
            action_space: a space (gymnasium or the package's).

        Raises:
            Exception: when the space cannot be converted; nothing changes then.
        """
    def set_sim_sensor_space(self, sim_sensor_space: Any) -> None:
        """Set the simulator's sensor space, converted to the package's spaces.

        A space that the skill's configuration set by hand (`has_custom_sensor_space`) is kept silently.

        Args:
            sim_sensor_space: a space (gymnasium or the package's).

        Raises:
            Exception: when the space cannot be converted; nothing changes then.
        """
    def has_custom_sensor_space(self) -> bool:
        """Whether the sensor space was set by hand, so that the simulator's does not replace it.

        Returns:
            bool: the options' `model_io.custom_sensor_space`, as stored.
        """
    def has_custom_action_space(self) -> bool:
        """Whether the action space was set by hand (for instance with the `custom_action_space` option), so that the simulator's does not replace it.

        Returns:
            bool: the options' `model_io.custom_action_space`, as stored.
        """
    def get_action_space(self) -> Any:
        """The skill's action space.

        Returns:
            The stored space itself, or None when none was set.
        """
    def get_sim_sensor_space(self) -> Any:
        """The simulator's sensor space as the skill holds it.

        Returns:
            The stored space itself, or None when none was set.
        """
    def __getattr__(self, item: str) -> Any: ...
    def to_json(self) -> dict:
        """The skill's document: its description record as a dictionary.

        For a learning skill this runs `export()` without arguments on the way, which only logs.

        Returns:
            dict: a new dictionary of the description ("name", "type", "config" with the options, nested records as dictionaries); `from_json` reads it back.
        """
    @staticmethod
    def from_json(data: dict) -> "Skill":
        """A new skill built from its document, the form `to_json` writes.

        The class of the skill, its options record and its implementation follow from the document's kind; the skill is not initialised.

        Args:
            data (dict): the document.

        Returns:
            Skill: the new skill (a subclass for selector and coordinated kinds).

        Raises:
            TypeError: when `data` is not exactly a dict.
            pydantic.ValidationError: when the document does not validate.
        """
    def load_model_options(self) -> None:
        """@public

        Settle the checkpoint location and apply the spaces of the options record (blocking).

        A checkpoint location that is an "http" address is downloaded to /tmp/tarvo/<name>.tar.gz and unpacked there, and the location then points at the unpacked directory; the action and sensor spaces held in the options are applied through the setters. `init` calls it.
        """
    def update(self, other_skill: Any) -> None:
        """Take over another skill's training progress: its two spaces, its curriculum position and whether it is done training.

        Spaces set by hand on this skill stay (see `set_action_space`); nothing else is copied.

        Args:
            other_skill (Skill): the skill to copy from.
        """
    async def export(self, organization_id: Optional[str] = None,
                     project_id: Optional[str] = None) -> None:
        """@public

        Export the checkpoint directory to the asset store.

        A coroutine. A programmed skill, a skill without a checkpoint location, or a call without both IDs only logs and returns. Otherwise the directory is submitted and the skill's checkpoint location becomes the stored file's address.

        Args:
            organization_id (str, optional): the organisation to store the checkpoint under.
            project_id (str, optional): the project to store the checkpoint under.

        Raises:
            TypeError: when an ID is neither a str nor None.
            Exception: "Failed to export skill ..." when the store answers nothing or no file address.
        """
    def set_checkpoint_uri(self, checkpoint_dir: Optional[str]) -> None:
        """Set the directory of the skill's checkpoint.

        Nothing changes on a skill whose checkpoint was loaded from an address. The path is not checked.

        Args:
            checkpoint_dir (str or None): the directory, stored as given.

        Raises:
            AttributeError: on a skill whose options have no model settings (a programmed skill).
        """
    def get_checkpoint_uri(self) -> Optional[str]:
        """The directory of the skill's checkpoint, or the address it was exported to.

        Returns:
            str or None: the options' `model.checkpoint_uri` ("/tmp/tarvo" unless configured).

        Raises:
            AttributeError: on a skill whose options have no model settings (a programmed skill).
        """
    def get_env_init(self) -> dict:
        """The skill's environment initialisation parameters: none for a plain skill.

        Returns:
            dict: a new empty dictionary at every call.
        """
    def has_blendedaim(self) -> bool:
        """Whether the skill is taught by a coordinated goal.

        Returns:
            bool: True when the implementation is a `CoordinatedGoal` subclass; False for an implementation given as text.

        Raises:
            TypeError: when the implementation is neither text nor a class.
        """
    def __getstate__(self) -> Dict[str, Any]: ...
    def __setstate__(self, state: Any) -> None: ...
    def __deepcopy__(self, memo: Any) -> "Skill": ...
    def __copy__(self) -> "Skill": ...
