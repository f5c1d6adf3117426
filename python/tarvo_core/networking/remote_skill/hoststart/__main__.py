from tarvo_core.networking.remote_skill.hoststart import main
main()
